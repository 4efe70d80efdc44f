#!/usr/bin/env bash
# POSTs per second of the Windows service under Wine, each build in a Wine prefix of
# its own, closed loop from 127.0.0.1 at each of CONCS clients for DURATION s, the
# builds turn by turn ROUNDS times; the disk as it is (the sync shim does not reach a
# service that Wine's service manager starts).
# Run time: about 30 s per build and round, half of it the prefix's set-up.
# Environment: SERVICE_EXE=<qor-service.exe> (built into build-windows/ when missing)
#   BEFORE_EXE=<an older qor-service.exe> CONCS=8 DURATION=10 ROUNDS=1, and those of
#   common.sh.
set -uo pipefail
BEFORE_EXE=${BEFORE_EXE:+$(realpath "$BEFORE_EXE")}
source "$(dirname "$0")/windows_common.sh"
enter_netns "$@"

CONCS=${CONCS:-8}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-1}

machine_note
for round in $(seq "$ROUNDS"); do
  builds=("service $SERVICE_EXE")
  [ -n "$BEFORE_EXE" ] && builds+=("before $BEFORE_EXE")
  [ $((round % 2)) = 0 ] && [ -n "$BEFORE_EXE" ] && builds=("before $BEFORE_EXE" "service $SERVICE_EXE")
  for b in "${builds[@]}"; do
    set -- $b
    use_data_folder wine-post
    start_wine_service "$2"
    load --await 30 --path "$OTHER" >/dev/null || { echo "the service gave no answer within 30 s"; exit 1; }
    for conc in $CONCS; do
      line=$(load --label post --conns "$conc" --duration "$DURATION" --warmup 1 --timeout 30000 \
        --method POST --path "$(q cpost)" --header "$CT" --body "$BODY" --expect 204 2>"$DATA/load.err")
      echo "round $round $1 clients $conc: $line ($(sed -n 's/.*\(status\[.*\)/\1/p' "$DATA/load.err")); load average $(cut -d' ' -f1-3 /proc/loadavg)"
    done
    $wine/wine64 net stop vezevuraduvi </dev/null >/dev/null
    $wine/wineserver -k 2>/dev/null
    rm -rf "$DATA"
  done
done
echo "post: label req/s p50_ms p99_ms errors"

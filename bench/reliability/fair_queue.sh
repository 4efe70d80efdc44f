#!/usr/bin/env bash
# The fair queue under crowds, each check beside a probe from 127.0.0.3 that sends a
# GET of 10 notes and a small POST every 0.5 s (for PROBE_SECONDS), with every sync
# of the service 20 ms slower by default (SLOW_SYNC=0 for the disk as it is), as on a
# common disk, where a small POST holds the thread for its commit:
#   loops     100, 500 and 2000 addresses (127.1.x.y, LOOPERS) each loop a GET of
#             about 0.6 ms of service time (a list of 1000 short notes): the probe,
#             and the answers per looping address (min, median, max)
#   victim    100 such addresses beside a victim address (127.0.0.4) that every
#             0.5 s POSTs, then GETs 10 notes, then a list of about 10 ms (15000
#             short notes): every victim request's latency
#   posters   one address (127.0.0.1) with 256 clients that POST: the probe
#   streams   1000 connections of one address (127.0.0.2) each stream a 16 MiB body
#             {"a":[1,1,... as fast as the service reads it: the probe
# Figures beside: the service's CPU time, and any line of its standard error that
# names its longest call ("longest"), as an instrumented build may print. The costs
# of the two GETs are measured first, one at a time, and printed.
# Arguments: the checks to run (all by default). Run time: about 4 minutes at
# PROBE_SECONDS=30. Environment: PROBE_SECONDS=30 LOOPERS="100 500 2000" and those
# of common.sh.
set -uo pipefail
SLOW_SYNC=${SLOW_SYNC:-1}
source "$(dirname "$0")/common.sh"
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
PROBE_SECONDS=${PROBE_SECONDS:-30}
LOOPERS=${LOOPERS:-"100 500 2000"}
PROBE=127.0.0.3
CHECKS=("$@")
[ ${#CHECKS[@]} -gt 0 ] || CHECKS=(loops victim posters streams)
use_data_folder fairq

seed() {
  start_service "$DATA" || exit 1
  seed_probe
  stop_service
  seed_rows "$DATA/vovEdavidu.db" cloop 1000 60 && seed_rows "$DATA/vovEdavidu.db" l10ms 15000 60 || exit 1
}

# cost PATH N: the service's CPU per GET of PATH, N of them one at a time (a second
# or so of CPU: the count is in clock ticks)
cost() {
  local c0 c1
  c0=$(cpu_ticks)
  load --requests "$2" --conns 1 --path "$1" --expect 200 >/dev/null 2>&1
  c1=$(cpu_ticks)
  awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v n="$2" 'BEGIN{printf "%.2f ms", t * 1000 / hz / n}'
}

# loopers N SECONDS: N addresses from 127.1.0.1 on, one client each, looping the
# 0.6 ms GET; in the background, its output in $DATA/loop.*
loopers() {
  "$LOAD" --port $PORT --label loop --source 127.1.0.1 --sources "$1" --conns "$1" \
    --duration "$2" --timeout 60000 --path "$(q cloop)" --expect 200 >"$DATA/loop.out" 2>"$DATA/loop.err" &
  BACKGROUND+=($!)
}

# run_check TITLE SETUP...: the setup's load in the background, then the probe (or,
# for the victim, its requests); the figures.
run_check() {
  local title=$1 cpu0 off
  shift
  echo "== $title; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  start_service "$DATA" || exit 1
  off=$(output_mark)
  cpu0=$(cpu_ticks)
  "$@"
  wait "${BACKGROUND[@]}" 2>/dev/null
  BACKGROUND=()
  [ -s "$DATA/loop.out" ] && echo "  loopers: $(cat "$DATA/loop.out"); $(sed -n 's/.*\(status\[.*\)/\1/p' "$DATA/loop.err")"
  [ -s "$DATA/other.out" ] && echo "  load: $(tr "\n" " " <"$DATA/other.out")"
  echo "  service CPU $(ticks_to_s $(( $(cpu_ticks) - cpu0 ))) s"
  stop_service
  call_times "$off"
  rm -f "$DATA/loop.out" "$DATA/loop.err" "$DATA/other.out"
}

probe() {
  sleep 1
  echo "  probe: $($CLIENTS probe "$PROBE_SECONDS" $PROBE "$(q c10)" "$(q probe)" 0.5)"
}
with_loopers() { loopers "$1" $((PROBE_SECONDS + 2)); probe; }
victim_beside() {
  loopers 100 $((PROBE_SECONDS + 2))
  sleep 1
  $CLIENTS victim "$PROBE_SECONDS" 127.0.0.4 "$(q victim)" "$(q c10)" "$(q l10ms)" 0.5 | sed 's/^/  victim /'
}
with_posters() {
  "$LOAD" --port $PORT --label post --conns 256 --duration $((PROBE_SECONDS + 2)) --timeout 60000 \
    --method POST --path "$(q cpost)" --header "$CT" --body "$BODY" --expect 204 >"$DATA/other.out" 2>&1 &
  BACKGROUND+=($!)
  probe
}
with_streams() {
  $CLIENTS streams 1000 $((PROBE_SECONDS + 2)) 127.0.0.2 "$(q streams)" >"$DATA/other.out" &
  BACKGROUND+=($!)
  probe
}

check_loops() {
  local n
  for n in $LOOPERS; do run_check "$n addresses loop a GET of 1000 notes" with_loopers "$n"; done
}
check_victim() { run_check "a victim address beside 100 looping addresses" victim_beside; }
check_posters() { run_check "256 clients of one address POST" with_posters; }
check_streams() { run_check "1000 connections of one address stream 16 MiB bodies" with_streams; }

machine_note
seed
start_service "$DATA" || exit 1
echo "service CPU per GET, alone: 10 notes $(cost "$(q c10)" 5000); 1000 notes $(cost "$(q cloop)" 2000); 15000 notes $(cost "$(q l10ms)" 100)"
stop_service
for c in "${CHECKS[@]}"; do "check_$c"; done
exit $FAILED

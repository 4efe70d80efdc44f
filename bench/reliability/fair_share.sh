#!/usr/bin/env bash
# Clients that try to take the service from everyone else, from one address or from
# twenty, while a probe from an address of its own sends a GET of 10 notes and a POST
# every 2 s:
#   bignote   one address (127.0.0.2) stores a note of 15 MiB, then every 58 s opens
#             26 GETs of it that it never reads
#   slowread  40 clients of one address read a list of about 10 MB, 2 MB every 50 s
#   many      twenty addresses (127.0.0.10-29) run both at once
# Figures: the probe's answers (503s, those within 1 s, p50, p99, worst), the peak RSS,
# and the reply files still open once the attackers are gone. Arguments: the checks
# to run (all three by default). Environment: ATTACK_SECONDS=150 and those of
# common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
ATTACK_SECONDS=${ATTACK_SECONDS:-150}
PROBE=127.0.0.3
CHECKS=("$@")
[ ${#CHECKS[@]} -gt 0 ] || CHECKS=(bignote slowread many)
use_data_folder fair

# Reply files the service holds open: unnamed files in its data folder.
spool_files() { ls -l "/proc/$SVC_PID/fd" 2>/dev/null | grep -c "$DATA.*(deleted)"; }

seed() {
  seed_probe_and_list
  { printf '{"note":"'; head -c $((15 * 1024 * 1024)) /dev/zero | tr '\0' 'h'; printf '","signature":"s"}'; } \
    >"$DATA/huge.json"
  curl -s -o /dev/null --interface 127.0.0.2 -X POST -H "$CT" --data-binary @"$DATA/huge.json" \
    "http://127.0.0.1:$PORT$(q huge)"
  rm -f "$DATA/huge.json"
}

# attack NAME SOURCES: the named attack from SOURCES, in the background.
attack() {
  case $1 in
    bignote) $CLIENTS hoard "$2" 26 "$(q huge)" 58 "$ATTACK_SECONDS" >>"$DATA/attack.out" & ;;
    slowread) $CLIENTS trickle "$2" 40 "$(q big)" 2000000 50 "$ATTACK_SECONDS" >>"$DATA/attack.out" & ;;
  esac
  BACKGROUND+=($!)
}

# run_check TITLE MIN_GOOD_PERCENT ATTACK SOURCES [ATTACK SOURCES...]: the attacks
# and the probe at once; then the verdicts.
run_check() {
  local title=$1 need=$2 peak=0 rss out cpu0
  shift 2
  echo "== $title"
  : >"$DATA/attack.out"
  cpu0=$(cpu_ticks)
  while [ $# -ge 2 ]; do attack "$1" "$2"; shift 2; done
  sleep 2
  $CLIENTS probe $((ATTACK_SECONDS - 10)) $PROBE "$(q c10)" "$(q probe)" >"$DATA/probe.out" &
  local prober=$!
  while kill -0 "$prober" 2>/dev/null; do
    rss=$(rss_kib)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    sleep 0.5
  done
  out=$(cat "$DATA/probe.out")
  echo "  probe: $out"
  wait "${BACKGROUND[@]}" 2>/dev/null
  BACKGROUND=()
  echo "  attackers: $(tr '\n' ' ' <"$DATA/attack.out")"
  echo "  service CPU $(ticks_to_s $(( $(cpu_ticks) - cpu0 ))) s; connections dropped by a full accept queue: $(nstat -az TcpExtListenDrops | awk '/ListenDrops/ {print $2}')"
  local requests busy good
  requests=$(echo "$out" | sed -n 's/.*requests=\([0-9]*\).*/\1/p')
  busy=$(echo "$out" | sed -n 's/.*busy=\([0-9]*\).*/\1/p')
  good=$(echo "$out" | sed -n 's/.*good_within_1s=\([0-9]*\).*/\1/p')
  verdict "probe answered within 1 s without 503" \
    $([ -n "$good" ] && [ $((good * 100)) -ge $((need * ${requests:-1})) ] && echo 1 || echo 0) \
    "$good of $requests, $busy with 503 (target at least $need%)"
  verdict "peak RSS" $([ "$peak" -le 524288 ] && echo 1 || echo 0) "$peak KiB (target at most 524288)"
  sleep 3  # the attackers' closes reach the service
  local files
  files=$(spool_files)
  verdict "reply files left" $([ "$files" = 0 ] && echo 1 || echo 0) "$files (target 0)"
}

check_bignote() { run_check "one address hoards GETs of a 15 MiB note" 100 bignote 127.0.0.2; }
check_slowread() { run_check "one address reads a 10 MB list slowly" 100 slowread 127.0.0.2; }
check_many() {
  run_check "twenty addresses hoard and read slowly" 95 bignote 127.0.0.10-29 slowread 127.0.0.10-29
}

start_service "$DATA" || exit 1
seed
echo "service ready after ${READY_MS} ms; RSS $(rss_kib) KiB; list of $(load --requests 1 --path "$(q big)" --expect 200 --dump "$DATA/list.bin" >/dev/null 2>&1; stat -c %s "$DATA/list.bin") bytes"
for c in "${CHECKS[@]}"; do "check_$c"; done
exit $FAILED

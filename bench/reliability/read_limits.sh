#!/usr/bin/env bash
# Clients that make the service read without end, while a probe from an address of
# its own sends a GET of 10 notes and a small POST every 0.5 s:
#   padded      two connections of one address (127.0.0.2) send chunked POSTs whose
#               size lines are padded to just under their 4096-byte limit (leading
#               zeros, or an extension), one body byte each, asking again whenever
#               the service answers
#   inputflood  one client of 127.0.0.2 asks for a list of about 10 MB that it never
#               reads, then sends as fast as the service takes its bytes
#   linger      a client of 127.0.0.2 sends a chunked POST padded as above and goes
#               on sending after the service's 400 for as long as the service takes
#               bytes, then again on a new connection, for ATTACK_SECONDS (run only
#               when named)
# Figures: the probe's answers (worst within 1 s), what the attackers got the service
# to take (what it sent; the service read all of it but what the two sockets'
# buffers held, a few MB at most), and the service's CPU time meanwhile. Arguments: the checks to run (both by
# default). Environment: ATTACK_SECONDS=40 and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
ATTACK_SECONDS=${ATTACK_SECONDS:-40}
PROBE=127.0.0.3
CHECKS=("$@")
[ ${#CHECKS[@]} -gt 0 ] || CHECKS=(padded inputflood)
use_data_folder reads

# run_check TITLE ATTACK-COMMAND...: the attack and the probe at once; then the
# figures and the verdict.
run_check() {
  local title=$1 cpu0 out worst
  shift
  echo "== $title; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  cpu0=$(cpu_ticks)
  "$@" >"$DATA/attack.out" &
  BACKGROUND+=($!)
  sleep 1
  $CLIENTS probe $((ATTACK_SECONDS - 2)) $PROBE "$(q c10)" "$(q probe)" 0.5 >"$DATA/probe.out"
  wait "${BACKGROUND[@]}" 2>/dev/null
  BACKGROUND=()
  out=$(cat "$DATA/probe.out")
  echo "  probe: $out"
  echo "  attacker: $(cat "$DATA/attack.out")"
  echo "  service CPU $(ticks_to_s $(( $(cpu_ticks) - cpu0 ))) s in ${ATTACK_SECONDS} s; RSS $(rss_kib) KiB"
  worst=$(echo "$out" | sed -n 's/.*worst_s=\([0-9.]*\).*/\1/p')
  verdict "probe's worst" $(awk -v w="${worst:-99}" 'BEGIN{print (w <= 1.0) ? 1 : 0}') \
    "${worst:-none} s (target at most 1 s)"
}

check_padded() {
  run_check "padded chunk size lines from 127.0.0.2" \
    $CLIENTS padded 2 "$ATTACK_SECONDS" 127.0.0.2 "$(q attack)"
}
check_inputflood() {
  run_check "input flood behind an unread list from 127.0.0.2" \
    $CLIENTS inputflood 127.0.0.2 "$(q big)" "$ATTACK_SECONDS"
}

check_linger() {
  run_check "padded chunk size lines from 127.0.0.2, sent on after the answer" \
    $CLIENTS keepsending "$ATTACK_SECONDS" 127.0.0.2 "$(q attack)"
}

machine_note
start_service "$DATA" || exit 1
seed_probe_and_list
echo "service ready after ${READY_MS} ms; RSS $(rss_kib) KiB"
for c in "${CHECKS[@]}"; do "check_$c"; done
exit $FAILED

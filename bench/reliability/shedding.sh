#!/usr/bin/env bash
# What the service gives back when clients crowd it or go away:
#   limit   IDLE idle connections (or as many as the descriptor limit lets the service
#           and the clients have) hold the service at its connection limit while 16
#           clients keep asking for an unknown path; each new connection makes an old
#           one give way. Figures: the service's CPU per answered request, and a probe's
#           latency (a GET of 10 notes and a POST every 0.5 s from its own address)
#   gone    100 clients of one address ask for a 10 MB list and close at once. Figures:
#           how long the service still holds reply files for them. A close may be a
#           half-close, which still wants its answer, so each list is made; its file
#           goes once the first send to the gone client fails (target under 10 s, not
#           the send time limit),
#           and the CPU time it spends meanwhile
# Arguments: the checks to run (both by default). Environment: IDLE=20000 WINDOW=10 WATCH=70
# and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
IDLE=${IDLE:-20000}
WINDOW=${WINDOW:-10}
WATCH=${WATCH:-70}
CHECKS=("$@")
[ ${#CHECKS[@]} -gt 0 ] || CHECKS=(limit gone)
ulimit -n "$(ulimit -Hn)"
use_data_folder shed

# Reply files the service holds open: unnamed files in its data folder.
spool_files() { ls -l "/proc/$SVC_PID/fd" 2>/dev/null | grep -c "$DATA.*(deleted)"; }

check_limit() {
  echo "== $IDLE idle connections at the connection limit, clients knocking"
  # Descriptors for IDLE connections, the reply files' eighth and the 16 kept back, as
  # far as the hard limit goes; the clients hold 500 more than the service may.
  local hard nofile connections
  hard=$(ulimit -Hn)
  nofile=$(( (IDLE * 8 + 6) / 7 + 16 ))
  [ "$nofile" -le $((hard - 600)) ] || nofile=$((hard - 600))
  connections=$(( (nofile - 16) - (nofile - 16) / 8 ))
  start_service "$DATA" prlimit --nofile="$nofile:$nofile" -- || exit 1
  seed_probe_and_list
  echo "  the service may hold about $connections connections ($nofile descriptors)"
  # More than any build of the service may hold with these descriptors.
  "$LOAD" --port $PORT --label holder --hold $((nofile + 100)) --hold-rate 4000 --conns 0 \
    --duration 3600 --hold-wait 10 >"$DATA/holder.out" 2>"$DATA/holder.err" &
  local holder=$!
  BACKGROUND+=("$holder")
  wait_fds_at_least "$connections" 30 || echo "  the service took fewer connections within 30 s"
  echo "  descriptors of the service: $(fd_count) of $nofile"
  $CLIENTS probe "$WINDOW" 127.0.0.3 "$(q c10)" "$(q probe)" 0.5 >"$DATA/probe.out" &
  local prober=$!
  local cpu0 line cpu1 answered
  cpu0=$(cpu_ticks)
  line=$(load --label knock --conns 16 --duration "$WINDOW" --timeout 5000 --path "$OTHER")
  cpu1=$(cpu_ticks)
  wait "$prober"
  answered=$(awk -v w="$WINDOW" '{printf "%d", $2 * w}' <<<"$line")
  echo "  knocking clients: $line"
  echo "  service CPU $(ticks_to_s $((cpu1 - cpu0))) s in ${WINDOW} s, $(awk -v t=$((cpu1 - cpu0)) -v n="${answered:-1}" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.0f", t * 1e6 / hz / n}') us per answered request"
  echo "  probe: $(cat "$DATA/probe.out")"
  end_background "$holder"
  stop_service
}

check_gone() {
  echo "== 100 clients of one address ask for a 10 MB list and close at once"
  start_service "$DATA" || exit 1
  seed_probe_and_list
  local t0 files cpu0
  cpu0=$(cpu_ticks)
  t0=$(date +%s%N)
  $CLIENTS crowd 127.0.1.1 100 "$(q big)" abandon >"$DATA/crowd.out"
  echo "  clients: $(cat "$DATA/crowd.out")"
  # Watched for WATCH s: when the service last held a reply file for them.
  local most=0 last=0 now
  while :; do
    files=$(spool_files)
    now=$(( ($(date +%s%N) - t0) / 1000000 ))
    [ "$files" -gt "$most" ] && most=$files
    [ "$files" -gt 0 ] && last=$now
    [ "$now" -ge $((WATCH * 1000)) ] && break
    sleep 0.05
  done
  echo "  reply files: at most $most open at once, the last one closed by $last ms; service CPU in the $WATCH s: $(ticks_to_s $(( $(cpu_ticks) - cpu0 ))) s"
  verdict "reply files gone" $([ "$last" -lt 10000 ] && echo 1 || echo 0) \
    "by $last ms (target under 10000)"
  stop_service
}

for c in "${CHECKS[@]}"; do "check_$c"; done
exit $FAILED

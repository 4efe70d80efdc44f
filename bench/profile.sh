#!/usr/bin/env bash
# bench/profile.sh SCENARIO [SECONDS]
#
# Where the service's time goes in one scenario (post, get10, get1000, 404) at
# concurrency 1: samples the running service with perf (call graphs through DWARF)
# while the load runs, then prints the share of each library and the inclusive
# share of the functions on the request's path. Also prints the service's CPU time
# per request and the system calls one request makes.
# Environment: CONNS=1 NICE=-10 FREQ=2000, and those of reliability/common.sh.
set -uo pipefail
source "$(dirname "$0")/reliability/common.sh"
[ $# -ge 1 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
command -v perf >/dev/null || { echo "needs perf (linux-perf)" >&2; exit 1; }
enter_netns "$@"

SCENARIO=$1
SECONDS_RUN=${2:-5}
CONNS=${CONNS:-1}
FREQ=${FREQ:-2000}
PRIO=(nice -n "${NICE:--10}")
use_data_folder profile

scenario_args "$SCENARIO" || exit 2
start_service "$DATA" "${PRIO[@]}" || exit 1
seed_notes

# System calls of a few requests, counted apart from the sampled run.
strace -f -c -p "$SVC_PID" -o "$DATA/strace.txt" 2>/dev/null &
tracer=$!
sleep 0.3
load --requests 200 --conns "$CONNS" "${ARGS[@]}" >/dev/null 2>&1
sleep 0.2
kill -INT "$tracer"
wait "$tracer"

perf record -F "$FREQ" --call-graph dwarf,16384 -p "$SVC_PID" -o "$DATA/perf.data" 2>/dev/null &
recorder=$!
sleep 0.5
cpu0=$(cpu_ticks)
line=$("${PRIO[@]}" "$LOAD" --port $PORT --conns "$CONNS" --duration "$SECONDS_RUN" --label "$SCENARIO" "${ARGS[@]}" 2>/dev/null)
cpu1=$(cpu_ticks)
kill -INT "$recorder"
wait "$recorder"

echo "$line  (perf sampling slows the service; the figure is for the profile only)"
awk -v l="$line" -v t=$((cpu1 - cpu0)) -v s="$SECONDS_RUN" -v hz="$(getconf CLK_TCK)" \
  'BEGIN{split(l, a, " "); n = a[2] * s; if (n > 0) printf "service CPU per request: %.0f us\n", t / hz * 1e6 / n}'
echo
echo "system calls per request (strace -c over 200 requests):"
awk 'NR > 2 && $NF != "total" && $1 ~ /^[0-9.]+$/ {calls = ($4 ~ /^[0-9]+$/) ? $4 : 0; if (calls >= 100) printf "  %-14s %5.1f\n", $NF, calls / 200}' \
  "$DATA/strace.txt"
echo
echo "self time by library:"
perf report -i "$DATA/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null |
  awk '/%/ && !/^#/ {printf "  %s\n", $0}' | head -8
echo
echo "inclusive time of the functions on the request's path (above 2%):"
perf report -i "$DATA/perf.data" --children --sort symbol --stdio -g none 2>/dev/null |
  awk '/%/ && !/^#/ && !/\[k\]/ && !/0x0000/ {pct = $1; sub(/%/, "", pct); if (pct + 0 >= 2) {
         name = ""; for (i = 4; i <= NF; ++i) if ($i != "-") name = name " " $i; printf "  %7s%s\n", $1, name } }' |
  grep -v -E 'clone3|start_thread|ThreadMain|__libc_|inlined' | head -45

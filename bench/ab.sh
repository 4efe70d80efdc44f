#!/usr/bin/env bash
# bench/ab.sh SERVICE_A SERVICE_B
#
# Compares two builds of qor-service on one seeded data folder, turn by turn: each
# round runs every scenario against A and then B (the order flips every round), so
# that the drift of a shared machine falls on both alike. Prints each round's
# requests per second and, per scenario, the median of each side and B/A.
# Environment (defaults): ROUNDS=4 DURATION=5 CONCS="1 8"
#   SCENARIOS="post get10 get1000 404" NICE=-10, and those of reliability/common.sh.
set -uo pipefail
source "$(dirname "$0")/reliability/common.sh"
[ $# -eq 2 ] && [ -x "$1" ] && [ -x "$2" ] || { sed -n '2,9p' "$0" >&2; exit 2; }
enter_netns "$@"

ROUNDS=${ROUNDS:-4}
DURATION=${DURATION:-5}
CONCS=${CONCS:-"1 8"}
SCENARIOS=${SCENARIOS:-"post get10 get1000 404"}
PRIO=(nice -n "${NICE:--10}")
use_data_folder ab
RESULTS=$DATA/results.txt

A=$1
B=$2
SERVICE=$A
for scenario in $SCENARIOS; do scenario_args "$scenario" || exit 2; done
start_service "$DATA" "${PRIO[@]}" || exit 1
seed_notes || exit 1
stop_service

run_side() {
  local side=$1 scenario conc line cpu0 cpu1 client
  SERVICE=$2
  start_service "$DATA" "${PRIO[@]}" || exit 1
  for scenario in $SCENARIOS; do
    scenario_args "$scenario"
    for conc in $CONCS; do
      cpu0=$(cpu_ticks)
      line=$("${PRIO[@]}" "$LOAD" --port $PORT --conns "$conc" --duration "$DURATION" \
        --label "$scenario" "${ARGS[@]}" 2>"$DATA/load.txt")
      cpu1=$(cpu_ticks)
      # CPU time per request of the service and of the load generator: it moves less
      # than the rate with what else runs on the machine, though a virtual machine
      # whose host slows down makes every request cost more CPU time too.
      set -- $line
      client=$(sed -n 's/.*client_cpu=\([0-9.]*\)s.*/\1/p' "$DATA/load.txt")
      awk -v side="$side" -v s="$scenario" -v c="$conc" -v rps="$2" -v t=$((cpu1 - cpu0)) \
        -v hz="$(getconf CLK_TCK)" -v cl="$client" -v d="$DURATION" \
        'BEGIN{n = rps * d; printf "%s %s %s %s %.1f %.1f\n", side, s, c, rps, t / hz * 1e6 / n, cl * 1e6 / n}' >>"$RESULTS"
    done
  done
  stop_service
}

for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then run_side A "$A"; run_side B "$B"
  else run_side B "$B"; run_side A "$A"; fi
  echo "round $round done" >&2
done

echo "A: $A"
echo "B: $B"
echo "rounds: $ROUNDS x ${DURATION} s per scenario and side, order flipped every round"
echo
printf "%-8s %4s  %-30s %-30s %7s %7s %5s  %-15s %-15s\n" scenario conc "A req/s by round" \
  "B req/s by round" "A med" "B med" "B/A" "A cpu us/req" "B cpu us/req"
for scenario in $SCENARIOS; do
  for conc in $CONCS; do
    awk -v s="$scenario" -v c="$conc" '
      function median(v, n,   i, j, t) {
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      }
      $2 == s && $3 == c {
        k = $1; ++n[k]; rate[k, n[k]] = $4; svc[k, n[k]] = $5; cli[k, n[k]] = $6
        list[k] = list[k] sprintf("%.0f ", $4)
      }
      END {
        for (k in n) {
          for (i = 1; i <= n[k]; ++i) { r[i] = rate[k, i]; v[i] = svc[k, i]; w[i] = cli[k, i] }
          mr[k] = median(r, n[k]); ms[k] = median(v, n[k]); mc[k] = median(w, n[k])
        }
        printf "%-8s %4s  %-30s %-30s %7.0f %7.0f %5.2f  %6.1f + %-6.1f %6.1f + %-6.1f\n", s, c, list["A"], list["B"],
          mr["A"], mr["B"], (mr["A"] > 0 ? mr["B"] / mr["A"] : 0), ms["A"], mc["A"], ms["B"], mc["B"]
      }' "$RESULTS"
  done
done
echo
echo "cpu us/req: the service's CPU time + the load generator's, per answered request (medians)"

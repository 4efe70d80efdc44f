#!/usr/bin/env bash
# One client address with many clients, as a reverse proxy, a NAT or a load tool
# looks, closed loop from 127.0.0.1, at each of CONCS clients for DURATION s:
#   get10  GETs of 10 notes
#   post   small POSTs
#   mix    half the clients GET 10 notes, the other half POST
#   list   a third each: a list of 1000 notes of 2000 characters (2 MB, many slices),
#          a GET of 10 notes, a small POST
# for each of TARGETS, each on a fresh data folder: the service, the Node peer of
# ../shared/bench, and with BEFORE=<an older qor-service> that build. Figures per
# step and target: answers/s with the expected status, 503s, other failures.
# Run time: DURATION x 20 steps per target: about 14 minutes for two targets, 16 with
# SLOW_SYNC=1 (the POSTs under way at the end of a step take up to 20 s more).
# Environment: CONCS="8 32 64 128 256" DURATION=20 MIXES="get10 post mix list"
#   TARGETS="qor node" (and "before" when BEFORE is set) TIMEOUT_MS=60000, and those of
#   common.sh (SLOW_SYNC=1 for 20 ms more per sync).
set -uo pipefail
source "$(dirname "$0")/common.sh"
BEFORE=${BEFORE:-}
TARGETS=${TARGETS:-"qor node${BEFORE:+ before}"}
[[ " $TARGETS " != *" node "* ]] || need_peers
enter_netns "$@"

CONCS=${CONCS:-"8 32 64 128 256"}
DURATION=${DURATION:-20}
MIXES=${MIXES:-"get10 post mix list"}
# A POST behind 255 others that each sync the disk waits seconds: longer than the
# load generator's default time-out, shorter than the service's own 60 s.
TIMEOUT_MS=${TIMEOUT_MS:-60000}
RESULTS=$(mktemp "$DATA_ROOT/qor-one-address.XXXXXX")

request_args() {
  case $1 in
    get10) ARGS=(--path "$(q c10)" --expect 200) ;;
    post) ARGS=(--method POST --path "$(q cpost)" --header "$CT" --body "$BODY" --expect 204) ;;
    list) ARGS=(--path "$(q list2m)" --expect 200) ;;
  esac
}

# The clients of a mix, by kind: "kind:count ...".
split() {
  local n=$2
  case $1 in
    get10 | post) echo "$1:$n" ;;
    mix) echo "get10:$((n / 2)) post:$((n - n / 2))" ;;
    list) echo "list:$((n / 3)) get10:$((n / 3)) post:$((n - 2 * (n / 3)))" ;;
  esac
}

# step TARGET MIX CONC: the mix's loads at once; one result line per kind:
# target mix conc kind clients answers/s 503s other_failures p99_ms
step() {
  local target=$1 mix=$2 conc=$3 part kind n pids=() kinds=()
  for part in $(split "$mix" "$conc"); do
    kind=${part%%:*} n=${part#*:}
    [ "$n" -gt 0 ] || continue
    request_args "$kind"
    "$LOAD" --port $PORT --label "$kind" --conns "$n" --duration "$DURATION" --timeout "$TIMEOUT_MS" \
      "${ARGS[@]}" >"$DATA/$kind.out" 2>"$DATA/$kind.err" &
    pids+=($!) kinds+=("$kind:$n")
  done
  wait "${pids[@]}"
  for part in "${kinds[@]}"; do
    kind=${part%%:*} n=${part#*:}
    local busy
    busy=$(sed -n 's/.*status\[[^]]*\b503=\([0-9]*\).*/\1/p' "$DATA/$kind.err")
    rps= p99= errors=
    read -r _ rps _ p99 errors <"$DATA/$kind.out"
    if [ -z "$rps" ]; then
      echo "    $kind: the load generator printed nothing (ended by a signal from outside?)"
      rps=nan p99=- errors=${busy:-0}
    fi
    echo "$target $mix $conc $kind $n $rps ${busy:-0} $((errors - ${busy:-0})) $p99" | tee -a "$RESULTS"
    sed 's/^/    /' "$DATA/$kind.err"
  done
}

machine_note
for target in $TARGETS; do
  use_data_folder "one-$target"
  start_target "$target" "$DATA" || exit 1
  seed_probe
  stop_service
  seed_rows "$DATA/vovEdavidu.db" list2m 1000 2000 || exit 1
  start_target "$target" "$DATA" || exit 1
  echo "== $target: $(load --requests 1 --path "$(q list2m)" --expect 200 --dump "$DATA/list.bin" \
    >/dev/null 2>&1; stat -c %s "$DATA/list.bin") bytes in the list; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for mix in $MIXES; do
    for conc in $CONCS; do step "$target" "$mix" "$conc"; done
  done
  stop_service
  rm -rf "$DATA"
done

echo
echo "# $(sync_label); ${DURATION} s per step; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
# Per mix and clients: each target's answers/s (all kinds) and 503s.
python3 - "$RESULTS" "$TARGETS" <<'PY'
import sys
rows, targets = {}, sys.argv[2].split()
order = []
for line in open(sys.argv[1]):
    t, mix, conc, kind, n, rps, busy, other, p99 = line.split()
    key = (mix, int(conc))
    if key not in order:
        order.append(key)
    r = rows.setdefault((key, t), [0.0, 0, 0, []])
    r[0] += float(rps); r[1] += int(busy); r[2] += int(other)
    r[3].append(f"{kind} {float(rps):.0f}/s")
print("| mix | clients | " + " | ".join(f"{t}: answers/s, 503s, other failures" for t in targets) + " |")
print("|---|---:|" + "---|" * len(targets))
for key in order:
    cells = []
    for t in targets:
        r = rows.get((key, t))
        cells.append("-" if r is None else f"{r[0]:.0f}, {r[1]}, {r[2]} ({'; '.join(r[3])})" if len(r[3]) > 1
                     else f"{r[0]:.0f}, {r[1]}, {r[2]}")
    print(f"| {key[0]} | {key[1]} | " + " | ".join(cells) + " |")
PY
rm -f "$RESULTS"

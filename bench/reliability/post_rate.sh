#!/usr/bin/env bash
# Notes stored one per POST, closed loop from one address:
#   rate    POSTs/s at each of CONCS clients for DURATION s, for each of TARGETS on a
#           fresh data folder (the service, the Node and Go peers of ../shared/bench,
#           and with BEFORE=<an older qor-service> that build), beside raw SQLite's
#           one-row transactions (sqlite_raw, before and after the servers). Per step:
#           the syncs per stored note, counted by the shim (4 for one note per
#           transaction in SQLite's rollback journal, fewer when notes commit
#           together), and any line of the service's standard error that names
#           "group" (where it may print the sizes of the groups it commits)
#   beside  another address (127.0.0.3) GETs 10 notes every 100 ms, each on its own
#           connection, while 256 clients POST for BESIDE_SECONDS: the GETs' p50,
#           p99 and worst, per target
# Arguments: the checks to run (both by default). Run time: about 3.5 minutes; 6 with
# SLOW_SYNC=1, as the POSTs under way at the end of a step take up to 20 s more.
# Environment: CONCS="1 8 64 256" DURATION=10 BESIDE_SECONDS=20 TIMEOUT_MS=60000
#   TARGETS="qor node go" (and "before" when BEFORE is set), and those of common.sh
#   (SLOW_SYNC=1 for 20 ms more per sync, the peers' and raw SQLite's too).
set -uo pipefail
source "$(dirname "$0")/common.sh"
BEFORE=${BEFORE:-}
TARGETS=${TARGETS:-"qor node go${BEFORE:+ before}"}
need_peers
enter_netns "$@"

CLIENTS="python3 $(dirname "$0")/clients.py"
CONCS=${CONCS:-"1 8 64 256"}
DURATION=${DURATION:-10}
BESIDE_SECONDS=${BESIDE_SECONDS:-20}
TIMEOUT_MS=${TIMEOUT_MS:-60000}
CHECKS=("$@")
[ ${#CHECKS[@]} -gt 0 ] || CHECKS=(rate beside)
RESULTS=$(mktemp "$DATA_ROOT/qor-post-rate.XXXXXX")

syncs() { cat "$SYNC_COUNT" 2>/dev/null || echo 0; }
# Notes stored so far, read from the file: the POSTs still answered after a step's
# window count too.
stored() { sqlite3 "$DATA/vovEdavidu.db" "SELECT count(*) FROM notes WHERE contactId = 'cpost';"; }
# Lines of the target's output since byte OFFSET that name the groups it commits.
group_lines() { tail -c +$(($1 + 1)) "$DATA/service-output.txt" | grep -i group | sed 's/^/    target: /'; }
output_size() { stat -c %s "$DATA/service-output.txt"; }

posters() {
  "$LOAD" --port $PORT --label post --conns "$1" --duration "$2" --timeout "$TIMEOUT_MS" \
    --method POST --path "$(q cpost)" --header "$CT" --body "$BODY" --expect 204
}

raw_sqlite() {
  local dir
  dir=$(mktemp -d "$DATA_ROOT/qor-raw.XXXXXX")
  SYNC_COUNT=
  sync_env
  env "${SYNC_ENV[@]}" "$BENCH_WORK/bin/sqlite_raw" --dir "$dir" --insert-seconds 5 \
    --select-seconds 0.1 --fsync-seconds 1 >"$dir/out.txt" 2>&1
  sed -n 's/^\(fsync_probe\|insert_autocommit\) */    raw \1 /p' "$dir/out.txt"
  awk '$1 == "insert_autocommit" {print "raw 1", $2, "0 - -"}' "$dir/out.txt" >>"$RESULTS"
  rm -rf "$dir"
}

check_rate() {
  echo "== POSTs/s by clients ($(sync_label)); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "   target clients posts/s failures p99_ms syncs/note"
  raw_sqlite
  local target conc line s0 s1 n0 n1 off
  for target in $TARGETS; do
    use_data_folder "rate-$target"
    SYNC_COUNT=$DATA/syncs.txt
    start_target "$target" "$DATA" || exit 1
    for conc in $CONCS; do
      s0=$(syncs) off=$(output_size) n0=$(stored)
      line=$(posters "$conc" "$DURATION" 2>"$DATA/load.err")
      s1=$(syncs) n1=$(stored)
      set -- $line
      echo "$target $conc $2 $5 $4 $(awk -v a="$s0" -v b="$s1" -v n=$((n1 - n0)) 'BEGIN{printf "%.2f", (n > 0 ? (b - a) / n : 0)}')" |
        tee -a "$RESULTS"
      sed 's/^/    /' "$DATA/load.err"
      group_lines "$off"
    done
    off=$(output_size)
    stop_service
    group_lines "$off"
    rm -rf "$DATA"
  done
  raw_sqlite
  python3 - "$RESULTS" "$TARGETS" <<'PY'
import sys
from statistics import mean
rate, targets = {}, sys.argv[2].split()
raw = []
for line in open(sys.argv[1]):
    t, conc, rps, fails, p99, per = line.split()
    if t == "raw":
        raw.append(float(rps))
    else:
        rate[(t, conc)] = (float(rps), int(fails), per)
concs = sorted({c for _, c in rate}, key=int)
print("\n| clients | " + " | ".join(f"{t} posts/s (syncs/note)" for t in targets) +
      " | " + " | ".join(f"qor / {t}" for t in targets if t != "qor") + " |")
print("|---:|" + "---:|" * (2 * len(targets) - 1))
for c in concs:
    cells = [f"{rate[(t, c)][0]:.0f} ({rate[(t, c)][2]})" + (f", {rate[(t, c)][1]} failed" if rate[(t, c)][1] else "")
             if (t, c) in rate else "-" for t in targets]
    ratios = [f"{rate[('qor', c)][0] / rate[(t, c)][0]:.2f}" if ("qor", c) in rate and (t, c) in rate and rate[(t, c)][0] else "-"
              for t in targets if t != "qor"]
    print(f"| {c} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
if raw:
    print(f"\nraw SQLite, one-row transactions, one writer: {', '.join(f'{x:.0f}' for x in raw)}/s (before and after the servers)")
PY
}

check_beside() {
  echo "== a GET of 10 notes every 100 ms from 127.0.0.3 beside 256 POST clients of 127.0.0.1 ($(sync_label)); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  local target line
  SYNC_COUNT=
  for target in $TARGETS; do
    use_data_folder "beside-$target"
    start_target "$target" "$DATA" || exit 1
    seed_probe
    posters 256 "$BESIDE_SECONDS" >"$DATA/post.out" 2>"$DATA/load.err" &
    BACKGROUND+=($!)
    sleep 1
    line=$($CLIENTS ticker $((BESIDE_SECONDS - 2)) 127.0.0.3 100 "$(q c10)" 200)
    wait "${BACKGROUND[@]}"
    BACKGROUND=()
    echo "  $target: GET of 10: $line; posters: $(cat "$DATA/post.out")"
    stop_service
    rm -rf "$DATA"
  done
}

machine_note
for c in "${CHECKS[@]}"; do "check_$c"; done
rm -f "$RESULTS"

#!/usr/bin/env bash
# bench/run.sh [--compare] [--no-build]
#
# Builds qor-service and the load generator, starts the service in a private
# network namespace with a fresh data folder, seeds contact c10 with 10 notes and
# c1000 with 1000, and runs POST, GET of 10 notes, GET of 1000 notes and a 404 path
# at each concurrency, one TCP connection per request. Prints a table, the time
# from start to the first answer and the service's memory.
#
# --compare also runs, in the same namespace and the same run, the reference
# points of ../shared/bench (the Node.js peer, the fixed-204 server, the raw SQLite
# measurement) with the same load generator, and prints the ratios the service is
# held to.
#
# ROUNDS=N runs every target N times, turn by turn, and prints medians: on a shared
# machine the rate drifts by a third from minute to minute, and a single run's
# ratio says little. BASELINE=<another qor-service> runs that build as one more
# target in every round, beside the service, and prints its ratios too: a
# before/after pair measured under the same drift (build the older commit in a
# worktree).
#
# Environment (defaults): DURATION=10 WARMUP=2 CONCS="1 8" ROUNDS=1 BASELINE=
#   SCENARIOS="post get10 get1000 404"  BUILD_DIR=<repo>/build-bench
#   SERVICE=<built qor-service>  REF_DIR=<repo>/../shared/bench
#   BENCH_WORK=/tmp/qor-bench (where the references are built)
#   NODE_PEER=node (or node-svclike)  DATA_ROOT=/tmp  TIMEOUT_MS=5000
#   RESULTS=<file> (also write the raw result lines there)
#   NICE= (e.g. -10: run the servers and the load generator at that priority, so
#   that other work on a shared machine disturbs the figures less)
#   SLOW_SYNC=1 (every sync of the targets and of raw SQLite 20 ms more: the shim
#   of reliability/common.sh; seeding then takes about 90 s a target)
set -uo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
COMPARE=0
BUILD=1
for arg in "$@"; do
  case "$arg" in
    --compare) COMPARE=1 ;;
    --no-build) BUILD=0 ;;
    *) sed -n '2,31p' "$0" >&2; exit 2 ;;
  esac
done

DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
CONCS=${CONCS:-"1 8"}
SCENARIOS=${SCENARIOS:-"post get10 get1000 404"}
BUILD_DIR=${BUILD_DIR:-$REPO/build-bench}
REF_DIR=${REF_DIR:-$REPO/../shared/bench}
export BENCH_WORK=${BENCH_WORK:-/tmp/qor-bench}
NODE_PEER=${NODE_PEER:-node}
DATA_ROOT=${DATA_ROOT:-/tmp}
TIMEOUT_MS=${TIMEOUT_MS:-5000}
ROUNDS=${ROUNDS:-1}
BASELINE=${BASELINE:-}
PORT=60080

# ---- build, outside the namespace ----
if [ "${QOR_BENCH_IN_NETNS:-}" != 1 ]; then
  if [ $BUILD = 1 ]; then
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DQOR_CONFIG_TOOL=OFF -DQOR_TESTS=OFF >/dev/null || exit 1
    cmake --build "$BUILD_DIR" -j2 --target qor-service qor-load >&2 || exit 1
  fi
  if [ $COMPARE = 1 ]; then
    for t in limit204 sqlite_raw; do
      [ -x "$BENCH_WORK/bin/$t" ] || { bash "$REF_DIR/build.sh" >&2 || exit 1; break; }
    done
    [ -d "$BENCH_WORK/node-peer/node_modules/better-sqlite3" ] || bash "$REF_DIR/build.sh" >&2 || exit 1
  fi
  # Port 60080 is fixed: a namespace of our own has nothing else on it.
  ns=(-n)
  [ "$(id -u)" = 0 ] || ns=(-rn)
  exec unshare "${ns[@]}" -- env QOR_BENCH_IN_NETNS=1 bash "$0" "$@"
fi

ip link set lo up
# Every request leaves a client-side TIME_WAIT socket; the default port range makes
# connect() search for free ports and the client, not the server, the bottleneck.
sysctl -q -w net.ipv4.ip_local_port_range="1024 65535"

LOAD="$BUILD_DIR/bench/load/qor-load"
SERVICE=${SERVICE:-$BUILD_DIR/service/qor-service}
[ -x "$LOAD" ] || { echo "no load generator at $LOAD" >&2; exit 1; }
[ -x "$SERVICE" ] || { echo "no service at $SERVICE" >&2; exit 1; }
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "no baseline at $BASELINE" >&2; exit 1; }

# The scenarios' requests and seed notes, shared with ab.sh and profile.sh; `load`
# is defined again below, with the priority and time-out of this script.
source "$REPO/bench/reliability/common.sh"
# SLOW_SYNC=1: every target's syncs, raw SQLite's too, through the shim.
build_shim
sync_env
PRIO=()
[ -n "${NICE:-}" ] && PRIO=(nice -n "$NICE")
load() { "${PRIO[@]}" "$LOAD" --port $PORT --timeout "$TIMEOUT_MS" "$@"; }

OUT=$(mktemp "$DATA_ROOT/qor-bench-results.XXXXXX")
PID=
DATA=
stop_target() {
  [ -n "$PID" ] || return 0
  kill -TERM "$PID" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$PID" 2>/dev/null && { echo "# $NAME ignored SIGTERM for 10 s; killed" >&2; kill -KILL "$PID"; }
  wait "$PID" 2>/dev/null
  PID=
  [ -n "$DATA" ] && rm -rf "$DATA"
  DATA=
}
trap 'stop_target; rm -f "$OUT"' EXIT
trap 'exit 130' INT TERM

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$PID/status" 2>/dev/null; }

# run_target NAME NOTES(1|0) SCENARIOS CMD... ; appends "NAME scenario conc rps p50 p99 errors"
run_target() {
  NAME=$1
  NOTES_TARGET=$2
  local scen=$3
  shift 3
  DATA=$(mktemp -d "$DATA_ROOT/qor-bench-data.XXXXXX")
  local t0 ready
  t0=$(date +%s%N)
  env -u NOTIFY_SOCKET STATE_DIRECTORY="$DATA" "${SYNC_ENV[@]}" "${PRIO[@]}" "$@" >"$DATA/stdout.txt" 2>&1 &
  PID=$!
  ready=$(load --await 10 --path "$OTHER") || {
    echo "# $NAME gave no answer within 10 s; its output:" >&2
    sed 's/^/#   /' "$DATA/stdout.txt" >&2
    stop_target
    return 1
  }
  ready=${ready#ready }
  printf '%s ready_ms %d.%03d %s\n' "$NAME" $(( (ready - t0) / 1000000 )) $(( (ready - t0) / 1000 % 1000 )) \
    "$(kib VmRSS)" >>"$OUT"

  if [ "$NOTES_TARGET" = 1 ]; then
    seed_notes || echo "# $NAME: seeding the notes had errors" >&2
  fi

  local c s line
  for c in $CONCS; do
    for s in $scen; do
      scenario_args "$s" || continue
      # A server without notes answers 204 to everything; a later --expect wins.
      [ "$NOTES_TARGET" = 1 ] || ARGS+=(--expect 204)
      kill -0 "$PID" 2>/dev/null || { echo "# $NAME died:" >&2; sed 's/^/#   /' "$DATA/stdout.txt" >&2; return 1; }
      local cpu0 cpu1
      cpu0=$(awk '{print $14 + $15}' "/proc/$PID/stat")
      line=$(load --label "$s" --conns "$c" --duration "$DURATION" --warmup "$WARMUP" \
        "${ARGS[@]}" 2>"$DATA/load.err")
      cpu1=$(awk '{print $14 + $15}' "/proc/$PID/stat")
      echo "$NAME $line" | awk -v c="$c" '{print $1, $2, c, $3, $4, $5, $6}' >>"$OUT"
      sed "s/^# /# $NAME c=$c /; s/\$/ server_cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2fs", (b-a)/hz}')/" "$DATA/load.err" >&2
    done
  done
  echo "$NAME peak_rss_kib $(kib VmHWM)" >>"$OUT"
  stop_target
}

# The disk's commit rate drifts from minute to minute: the raw reference runs
# before and after the servers, and the ratios use the mean of the two.
raw_reference() {
  local dir
  dir=$(mktemp -d "$DATA_ROOT/qor-bench-raw.XXXXXX")
  env "${SYNC_ENV[@]}" "${PRIO[@]}" "$BENCH_WORK/bin/sqlite_raw" --dir "$dir" --insert-seconds 5 --select-seconds 3 --fsync-seconds 1 >"$dir/out.txt" 2>&1
  sed 's/^/# raw: /' "$dir/out.txt" >&2
  awk '$1 == "insert_autocommit" {print "raw insert 0", $2} $1 == "select1000_2pass" {print "raw list1000x2 0", $2}' \
    "$dir/out.txt" >>"$OUT"
  rm -rf "$dir"
}

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) nproc=$(nproc) duration=${DURATION}s warmup=${WARMUP}s concs='$CONCS' rounds=$ROUNDS nice=${NICE:-0} load average $(cut -d' ' -f1-3 /proc/loadavg); $(sync_label)" >&2
[ -n "$BASELINE" ] && echo "# baseline: $BASELINE" >&2
node_args=()
[ "$NODE_PEER" = node-svclike ] && node_args=(--reprepare --count-first --utf16)
[ $COMPARE = 1 ] && raw_reference
for round in $(seq "$ROUNDS"); do
  # The service and its baseline swap places every round, so neither always runs
  # on the machine the other has just warmed.
  builds=(service "$SERVICE" baseline "$BASELINE")
  [ $((round % 2)) = 0 ] && builds=(baseline "$BASELINE" service "$SERVICE")
  for i in 0 2; do
    [ -n "${builds[i + 1]}" ] && run_target "${builds[i]}" 1 "$SCENARIOS" "${builds[i + 1]}"
  done
  if [ $COMPARE = 1 ]; then
    run_target "$NODE_PEER" 1 "$SCENARIOS" node "$BENCH_WORK/node-peer/server.js" --port $PORT "${node_args[@]}"
    run_target fixed204 0 "get10 404" "$BENCH_WORK/bin/limit204" --port $PORT
    raw_reference
  fi
  [ "$ROUNDS" -gt 1 ] && echo "# round $round of $ROUNDS done" >&2
done

[ -n "${RESULTS:-}" ] && cp "$OUT" "$RESULTS"

python3 - "$OUT" "$NODE_PEER" "$COMPARE" "$ROUNDS" <<'PY'
import sys
from statistics import median
path, node, compare, rounds = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
runs, extra, raw = {}, {}, {}
for line in open(path):
    p = line.split()
    if len(p) == 7:
        runs.setdefault((p[0], p[1], p[2]), []).append((float(p[3]), float(p[4]), float(p[5]), int(p[6])))
    elif p[0] == "raw":
        raw.setdefault(p[1], []).append(float(p[3]))
    else:
        extra.setdefault((p[0], p[1]), []).append(p[2:])

# Per target, scenario and concurrency: the median rate over the rounds.
rps = {k: median(r[0] for r in v) for k, v in runs.items()}
for k, v in raw.items():
    rps[("raw", k, "0")] = median(v)
scen = [s for s in ("post", "get10", "get1000", "404") if any(k[1] == s for k in rps)]
concs = sorted({k[2] for k in rps if k[2] != "0"}, key=int)
builds = ["service"] + (["baseline"] if any(k[0] == "baseline" for k in runs) else [])
cols = builds + ([node, "fixed204"] if compare else [])
if rounds > 1:
    print(f"Medians of {rounds} rounds; each round's rates are in the '#' lines on standard error.\n")
print("| scenario | conc | " + " | ".join(f"{t} req/s" for t in cols) + " | service p50 ms | service p99 ms | service errors |")
print("|---|---:|" + "---:|" * len(cols) + "---:|---:|---:|")
for s in scen:
    for c in concs:
        v = runs.get(("service", s, c))
        if not v:
            continue
        cells = [f"{rps[(t, s, c)]:.1f}" if (t, s, c) in rps else "-" for t in cols]
        p50, p99, errors = median(r[1] for r in v), median(r[2] for r in v), sum(r[3] for r in v)
        print(f"| {s} | {c} | " + " | ".join(cells) + f" | {p50:.3f} | {p99:.3f} | {errors} |")
if compare:
    for k, name in (("insert", "raw one-row transactions"), ("list1000x2", "raw list query twice (1000 rows)")):
        if k in raw:
            when = "before and after the servers" if rounds == 1 else "before, between and after the rounds"
            print(f"\n{name}: {', '.join(f'{x:.1f}' for x in raw[k])}/s ({when}), median {rps[('raw', k, '0')]:.1f}/s", end="")
    print("\n")

for t in cols:
    r = extra.get((t, "ready_ms"))
    h = extra.get((t, "peak_rss_kib"))
    if r:
        ready = median(float(x[0]) for x in r)
        rss = median(int(x[1]) for x in r)
        peak = max(int(x[0]) for x in h) if h else "?"
        print(f"{t}: first answer {ready:.3f} ms after start; RSS then {rss:.0f} KiB; peak RSS {peak} KiB")

if compare:
    targets = [
        ("post", "raw", "insert", 0.9), ("post", node, None, 1.3),
        ("get10", node, None, 2.0), ("get10", "fixed204", None, 0.5),
        ("get1000", node, None, 4.0), ("get1000", "raw", "list1000x2", 0.6),
        ("404", "fixed204", None, 0.75),
    ]
    print("\n| ratio | conc | " + " | ".join(builds) + " | target | |")
    print("|---|---:|" + "---:|" * len(builds) + "---:|---|")
    for s, ref, rawkey, need in targets:
        for c in concs:
            rv = rps.get(("raw", rawkey, "0")) if ref == "raw" else rps.get((ref, s, c))
            if not rv or ("service", s, c) not in rps:
                continue
            ratios = [rps[(b, s, c)] / rv if (b, s, c) in rps else None for b in builds]
            label = f"{s} / {'raw ' + rawkey if ref == 'raw' else ref}"
            cells = " | ".join("-" if x is None else f"{x:.2f}" for x in ratios)
            print(f"| {label} | {c} | {cells} | {need} | {'ok' if ratios[0] >= need else 'MISSED'} |")
PY

# Sourced by the reliability checks: runs them in a network namespace of their own,
# starts and stops the service, reads its memory, descriptors and CPU time.
# Environment: BUILD_DIR=<repo>/build-bench SERVICE=<qor-service> LOAD=<qor-load>
#              DATA_ROOT=/tmp SLOW_SYNC=0 (1: every fsync and fdatasync of the targets
#              takes SLOW_SYNC_MS=20 ms more, through the LD_PRELOAD shim slow_sync.c)
#              REF_DIR=<repo>/../shared/bench BENCH_WORK=/tmp/qor-bench (the peers)

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR=${BUILD_DIR:-$REPO/build-bench}
SERVICE=${SERVICE:-$BUILD_DIR/service/qor-service}
LOAD=${LOAD:-$BUILD_DIR/bench/load/qor-load}
DATA_ROOT=${DATA_ROOT:-/tmp}
PORT=60080
NOTES=/rovaza/v1/notes.json
CT='Content-Type: application/json'
OTHER="/rovaza/v1/other.json?mid=m1"
q() { echo "$NOTES?mid=m1&contactId=$1&netClass=n1"; }
SLOW_SYNC=${SLOW_SYNC:-0}
SLOW_SYNC_MS=${SLOW_SYNC_MS:-20}
SHIM=$BUILD_DIR/bench/slow_sync.so
REF_DIR=${REF_DIR:-$REPO/../shared/bench}
export BENCH_WORK=${BENCH_WORK:-/tmp/qor-bench}
# What every target starts with: the shim when SLOW_SYNC=1 (SYNC_COUNT=FILE also
# preloads it, without delay unless SLOW_SYNC=1, to count the syncs into FILE).
sync_env() {
  SYNC_ENV=()
  if [ "$SLOW_SYNC" = 1 ] || [ -n "${SYNC_COUNT:-}" ]; then
    SYNC_ENV=(LD_PRELOAD="$SHIM" SLOW_SYNC_MS=$([ "$SLOW_SYNC" = 1 ] && echo "$SLOW_SYNC_MS" || echo 0)
      SLOW_SYNC_COUNT="${SYNC_COUNT:-}")
  fi
}
build_shim() {
  local src=$REPO/bench/reliability/slow_sync.c
  if [ ! "$SHIM" -nt "$src" ]; then
    mkdir -p "$(dirname "$SHIM")" && gcc -O2 -Wall -shared -fPIC -o "$SHIM" "$src" -ldl || exit 1
  fi
}
sync_label() { [ "$SLOW_SYNC" = 1 ] && echo "every sync +${SLOW_SYNC_MS} ms (shim)" || echo "the disk as it is"; }
# One line for the head of every run: the machine's load beside the figures.
machine_note() {
  echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg); $(sync_label); service $SERVICE"
}
BODY='{"note":"benchmark note text 0123456789 abcdefghijklmnopqrstuvwxyz","signature":"signature-0123456789"}'

# The benchmark scenarios (post, get10, get1000, 404) on a running service: seed_notes
# stores the notes the GETs list, scenario_args NAME sets ARGS to the load generator's
# request options; 1 for an unknown name.
seed_notes() {
  local spec
  for spec in "c10 10" "c1000 1000"; do
    set -- $spec
    load --requests "$2" --conns 4 --expect 204 --method POST --path "$(q "$1")" \
      --header "$CT" --body "$BODY" >/dev/null 2>&1 || return 1
  done
}
# seed_probe: 10 notes for a probe's GET (c10), on a running service.
seed_probe() {
  load --requests 10 --conns 1 --method POST --path "$(q c10)" --header "$CT" --body "$BODY" \
    --expect 204 >/dev/null 2>&1
}
# seed_probe_and_list: the probe's notes and 5000 of 2000 characters, a list of about
# 10 MB (big), on a running service.
seed_probe_and_list() {
  local note body
  seed_probe
  note=$(head -c 2000 /dev/zero | tr '\0' 'n')
  body="{\"note\":\"$note\",\"signature\":\"s{seq}\"}"
  load --requests 5000 --conns 4 --method POST --path "$(q big)" --header "$CT" --body "$body" \
    --expect 204 >/dev/null 2>&1
}
scenario_args() {
  case $1 in
    post) ARGS=(--method POST --path "$(q cpost)" --header "$CT" --body "$BODY" --expect 204) ;;
    get10) ARGS=(--path "$(q c10)" --expect 200) ;;
    get1000) ARGS=(--path "$(q c1000)" --expect 200) ;;
    404) ARGS=(--path "$OTHER" --expect 404) ;;
    *) echo "unknown scenario $1" >&2; return 1 ;;
  esac
}

FAILED=0
# verdict NAME CONDITION-RESULT(0|1) TEXT: one line per figure that has a target
verdict() {
  if [ "$2" = 1 ]; then echo "ok      $1: $3"; else echo "FAILED  $1: $3"; FAILED=1; fi
}

# Call first, with the script's arguments: re-enters the script in a private
# network namespace (port 60080 is fixed) after building what is missing.
enter_netns() {
  if [ "${QOR_CHECK_IN_NETNS:-}" != 1 ]; then
    if [ ! -x "$SERVICE" ] || [ ! -x "$LOAD" ]; then
      cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DQOR_CONFIG_TOOL=OFF -DQOR_TESTS=OFF >/dev/null &&
        cmake --build "$BUILD_DIR" -j2 --target qor-service qor-load >&2 || exit 1
    fi
    build_shim
    local self
    self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
    local ns=(-n)
    [ "$(id -u)" = 0 ] || ns=(-rn)
    exec unshare "${ns[@]}" -- env QOR_CHECK_IN_NETNS=1 bash "$self" "$@"
  fi
  ip link set lo up
  # One connection per request leaves a client-side TIME_WAIT each: widen the range.
  sysctl -q -w net.ipv4.ip_local_port_range="1024 65535"
}

# Foreground runs only: a background job needs "$LOAD" itself, so its pid is the
# load generator's.
load() { "$LOAD" --port $PORT "$@"; }

# use_data_folder NAME: a fresh data folder in DATA. On exit the processes whose pids
# are in BACKGROUND end, the service stops and the folder goes.
BACKGROUND=()
use_data_folder() {
  DATA=$(mktemp -d "$DATA_ROOT/qor-$1.XXXXXX")
  trap 'end_background "${BACKGROUND[@]}"; stop_service; rm -rf "$DATA"' EXIT
}

# end_background PID...: ends these background processes (TERM, then waits for
# them) and takes them out of BACKGROUND.
end_background() {
  local p q keep=()
  for p in "$@"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  for q in "${BACKGROUND[@]}"; do
    for p in "$@"; do [ "$q" = "$p" ] && continue 2; done
    keep+=("$q")
  done
  BACKGROUND=("${keep[@]}")
}

SVC_PID=
# start_service DATA [WRAPPER...]: starts the service on DATA (optionally through a
# wrapper such as prlimit) and waits for its first answer; READY_MS is the time it took.
start_service() {
  local data=$1
  shift
  local t0 ready
  t0=$(date +%s%N)
  sync_env
  env -u NOTIFY_SOCKET STATE_DIRECTORY="$data" "${SYNC_ENV[@]}" "$@" "$SERVICE" >>"$data/service-output.txt" 2>&1 &
  SVC_PID=$!
  ready=$(load --await 15 --path "$OTHER") || {
    echo "service gave no answer within 15 s; its output:" >&2
    sed 's/^/  /' "$data/service-output.txt" >&2
    return 1
  }
  ready=${ready#ready }
  READY_MS=$(( (ready - t0) / 1000000 ))
}

stop_service() {
  [ -n "$SVC_PID" ] || return 0
  kill -TERM "$SVC_PID" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$SVC_PID" 2>/dev/null; then
    echo "service ignored SIGTERM for 10 s; killed" >&2
    kill -KILL "$SVC_PID"
  fi
  wait "$SVC_PID" 2>/dev/null
  SVC_PID=
}

# output_mark after start_service, then call_times MARK after stop_service: what an
# instrumented build (-DQOR_CALL_TIMES=ON) says at its stop of its longest calls.
output_mark() { stat -c %s "$DATA/service-output.txt"; }
call_times() { tail -c +$(($1 + 1)) "$DATA/service-output.txt" | grep -i longest | sed 's/^/  service: /'; }

status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$SVC_PID/status"; }
rss_kib() { status_kib VmRSS; }
fd_count() { ls "/proc/$SVC_PID/fd" 2>/dev/null | wc -l; }
# user + system CPU time of the whole process, in clock ticks
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SVC_PID/stat"; }
ticks_to_s() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", t / hz}'; }
# wait_fds_at_least N SECONDS: until the service holds N descriptors; 1 on time-out
wait_fds_at_least() {
  local deadline=$(( $(date +%s) + $2 ))
  while [ "$(fd_count)" -lt "$1" ]; do
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}

# need_peers: outside the namespace, builds the shared kit's peers and references into
# BENCH_WORK when they are missing (the Node peer's npm install compiles for a minute).
need_peers() {
  [ "${QOR_CHECK_IN_NETNS:-}" != 1 ] || return 0
  local t
  for t in node-peer/node_modules/better-sqlite3 bin/sqlite_raw bin/go-peer; do
    [ -e "$BENCH_WORK/$t" ] || { bash "$REF_DIR/build.sh" >&2 || exit 1; return 0; }
  done
}

# start_target NAME DATA: qor (SERVICE), before (BEFORE), node or go (the shared
# kit's peers) on DATA, with the shim as SLOW_SYNC says; SVC_PID is its process.
start_target() {
  case $1 in
    qor) start_service "$2" ;;
    before) SERVICE=$BEFORE start_service "$2" ;;
    node | go)
      local cmd=(node "$BENCH_WORK/node-peer/server.js")
      [ "$1" = go ] && cmd=("$BENCH_WORK/bin/go-peer")
      sync_env
      env STATE_DIRECTORY="$2" "${SYNC_ENV[@]}" "${cmd[@]}" --port $PORT --dir "$2" \
        >>"$2/service-output.txt" 2>&1 &
      SVC_PID=$!
      load --await 15 --path "$OTHER" >/dev/null || {
        echo "$1 gave no answer within 15 s; its output:" >&2
        sed 's/^/  /' "$2/service-output.txt" >&2
        return 1
      } ;;
    *) echo "unknown target $1" >&2; return 1 ;;
  esac
}

# The notes of the big lists, written straight into the file while no service runs
# (the service makes the file first): seed_rows DB CONTACT COUNT CHARS
seed_rows() {
  sqlite3 "$1" "
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $3)
      INSERT INTO notes (machineId, contactId, netClass, note, timestamp, signature)
      SELECT 0, '$2', 'n1', replace(hex(zeroblob($(( $4 / 2 )))), '0', 'n'), 1700000000 + i, 's' || i FROM n;
    COMMIT;"
}

# start_wine_service EXE: the Windows build as a Windows service in a Wine prefix of
# its own in DATA (after use_data_folder), installed and started; the prefix's Wine
# server ends with the script.
wine=/usr/lib/wine
start_wine_service() {
  export WINEPREFIX=$DATA/prefix WINEDEBUG=-all
  trap 'end_background "${BACKGROUND[@]}"; $wine/wineserver -k 2>/dev/null; rm -rf "$DATA"' EXIT
  # As the Windows round sets a prefix up: a new one goes on setting itself up after
  # wineboot returns, and without a server that outlives each program Wine ends the
  # service soon after "net start" returns.
  $wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
  $wine/wineserver -w
  $wine/wineserver -p </dev/null >/dev/null 2>&1
  $wine/wine64 wineboot </dev/null >/dev/null 2>&1
  cp "$1" "$WINEPREFIX/drive_c/qor-service.exe"
  $wine/wine64 'C:\qor-service.exe' -install </dev/null
  $wine/wine64 net start vezevuraduvi </dev/null >/dev/null || { echo "net start failed"; exit 1; }
}

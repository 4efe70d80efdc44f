#!/usr/bin/env bash
# The service's CPU time per note, from 1 KiB to 15 MiB, storing and listing, beside
# the Node.js peer of ../shared/bench (http + better-sqlite3) and, with BEFORE=<an
# older qor-service>, that build: each target on a fresh data folder, one client, one
# request at a time. Per size: the CPU time of a POST of one note, and of a GET of a
# list of 5 such notes divided by 5, with ns per byte of note.
# Environment: TARGETS="qor node" (and "before" when BEFORE is set) SIZES (bytes)
#   REF_DIR=<repo>/../shared/bench BENCH_WORK=/tmp/qor-bench, and those of
#   reliability/common.sh.
set -uo pipefail
source "$(dirname "$0")/reliability/common.sh"
REF_DIR=${REF_DIR:-$REPO/../shared/bench}
export BENCH_WORK=${BENCH_WORK:-/tmp/qor-bench}
if [ "${QOR_CHECK_IN_NETNS:-}" != 1 ] && [[ " ${TARGETS:-node} " == *" node "* ]]; then
  [ -d "$BENCH_WORK/node-peer/node_modules/better-sqlite3" ] || bash "$REF_DIR/build.sh" >&2 || exit 1
fi
enter_netns "$@"

CLIENTS="python3 $REPO/bench/reliability/clients.py"
BEFORE=${BEFORE:-}
TARGETS=${TARGETS:-"qor node${BEFORE:+ before}"}
SIZES=${SIZES:-"1024 16384 262144 1048576 4194304 15728640"}

# How many of each, so that each figure counts at least a second or so of CPU time.
count() { echo $(( $1 >= 4194304 ? 8 : $1 >= 1048576 ? 20 : $1 >= 262144 ? 60 : 1000 )); }

# start TARGET DATA: SVC_PID is the target's process (QOR= overrides SERVICE).
start() {
  case $1 in
    qor) SERVICE=${QOR:-$SERVICE} start_target qor "$2" ;;
    *) start_target "$1" "$2" ;;
  esac
}

# ms PER TICKS COUNT: CPU milliseconds per item
ms() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.3f", t * 1000 / hz / n}'; }

printf '%-7s %10s %12s %10s %14s %10s\n' target note_bytes store_ms ns/byte list_ms/note ns/byte
for target in $TARGETS; do
  use_data_folder "notes-$target"
  start "$target" "$DATA" || exit 1
  for size in $SIZES; do
    n=$(count "$size")
    c0=$(cpu_ticks)
    out=$($CLIENTS store "$n" "$size" "$(q s$size)")
    c1=$(cpu_ticks)
    $CLIENTS store 5 "$size" "$(q l$size)" >/dev/null
    c2=$(cpu_ticks)
    got=$($CLIENTS fetch "$n" "$(q l$size)")
    c3=$(cpu_ticks)
    store=$(ms $((c1 - c0)) "$n")
    list=$(ms $((c3 - c2)) $((n * 5)))
    printf '%-7s %10d %12s %10s %14s %10s   %s | %s\n' "$target" "$size" "$store" \
      "$(awk -v m="$store" -v b="$size" 'BEGIN{printf "%.1f", m * 1e6 / b}')" "$list" \
      "$(awk -v m="$list" -v b="$size" 'BEGIN{printf "%.1f", m * 1e6 / b}')" "$out" "$got"
  done
  stop_service
  rm -rf "$DATA"
done

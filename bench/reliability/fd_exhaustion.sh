#!/usr/bin/env bash
# Runs the service with few descriptors (LIMIT, default 64), uses them all up with
# idle connections and keeps more clients knocking, then checks that the knocking
# clients are served (each accept that fails for want of a descriptor ends the idle
# connection that has waited longest), that memory does not grow meanwhile, and
# that the service serves normally once the idle clients are gone.
# Environment: LIMIT=64 WINDOW=5 (seconds measured while exhausted), and those of
# common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

LIMIT=${LIMIT:-64}
WINDOW=${WINDOW:-5}
use_data_folder fds

# Soft and hard limit alike, so raising the limit at start cannot lift it.
start_service "$DATA" prlimit --nofile="$LIMIT:$LIMIT" -- || exit 1
echo "service runs with $(awk '/^Max open files/ {print $4}' "/proc/$SVC_PID/limits") descriptors, $(fd_count) in use"

# More idle connections than the service can have descriptors for.
# Paced: a burst that overflows the accept queue makes the kernel answer with SYN
# cookies, and an idle client whose final ACK was dropped holds a connection the
# service never saw.
"$LOAD" --port $PORT --label holder --hold $((LIMIT + 32)) --hold-rate 100 --conns 0 \
  --duration 3600 --hold-wait 3 \
  >"$DATA/holder.out" 2>"$DATA/holder.err" &
HOLDER=$!
BACKGROUND+=("$HOLDER")
sleep 4
fds=$(fd_count)
echo "descriptors in use after the idle connections: $fds of $LIMIT"
# Connections stop 16 descriptors short of the limit: those are kept for the database.
verdict "descriptors used up" $([ "$fds" -ge $((LIMIT - 16)) ] && echo 1 || echo 0) \
  "$fds of $LIMIT (connections leave 16 for the database)"

# Clients keep connecting while every descriptor is held by an idle connection.
cpu0=$(cpu_ticks)
rss0=$(rss_kib)
line=$(load --label flood --conns 16 --duration "$WINDOW" --timeout 1000 --path "$OTHER" \
  --expect 404 2>"$DATA/flood.err")
cpu1=$(cpu_ticks)
rss1=$(rss_kib)
echo "  $line"
# A knocking client still waiting for its own request may be the one that gives way
# to the next, so a few fail; nearly all must be answered.
answered=$(echo "$line" | awk -v w="$WINDOW" '{printf "%d", $2 * w}')
errors=$(echo "$line" | awk '{print $5}')
verdict "knocking clients served while idle connections held every descriptor" \
  $([ $(( ${errors:-1} * 100 )) -le "${answered:-0}" ] && echo 1 || echo 0) \
  "${answered:-?} answered, ${errors:-?} failed (target at most 1%); $(ticks_to_s $((cpu1 - cpu0))) s CPU in ${WINDOW} s"
verdict "no growth while descriptors are short" $([ $((rss1 - rss0)) -le 256 ] && echo 1 || echo 0) \
  "RSS ${rss0} -> ${rss1} KiB in ${WINDOW} s (target at most +256 KiB)"

t0=$(date +%s%N)
end_background "$HOLDER"
if ready=$(load --await 10 --path "$OTHER"); then
  ready=${ready#ready }
  ms=$(( (${ready} - t0) / 1000000 ))
  verdict "serves again once descriptors are free" $([ "$ms" -le 2000 ] && echo 1 || echo 0) \
    "first answer ${ms} ms after the idle connections closed (target at most 2000)"
else
  verdict "serves again once descriptors are free" 0 "no answer within 10 s"
fi
line=$(load --label after --conns 4 --duration 2 --path "$OTHER" --expect 404 2>/dev/null)
verdict "normal service afterwards" $([ "$(echo "$line" | awk '{print $5}')" = 0 ] && echo 1 || echo 0) "$line"
echo "descriptors in use at the end: $(fd_count); RSS $(rss_kib) KiB"
exit $FAILED

#!/usr/bin/env bash
# Holds IDLE connections open and silent (default 5000) and checks that normal
# requests are still answered, what each idle connection costs in resident memory,
# and the service's resident memory with none.
# Environment: IDLE=5000 HOLD_RATE=500 (idle connections opened per second: a burst
# of thousands can overflow the accept queue of 1024, the kernel answers with SYN
# cookies, and an idle client whose final ACK was dropped then holds a connection
# the service never saw), and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

IDLE=${IDLE:-5000}
HOLD_RATE=${HOLD_RATE:-500}
BODY='{"note":"idle check","signature":"s"}'
use_data_folder idle

start_service "$DATA" || exit 1
nofile=$(awk '/^Max open files/ {print $4}' "/proc/$SVC_PID/limits")
echo "service ready after ${READY_MS} ms; open-file limit ${nofile}"
verdict "open-file limit" $([ "$nofile" -ge $((IDLE + 64)) ] && echo 1 || echo 0) \
  "$nofile descriptors allowed, $IDLE idle connections wanted"

# One of each request first, so that the database's caches are part of the base.
for r in "--method POST --path $(q cidle) --header '$CT' --body '$BODY' --expect 204" \
         "--path $(q cidle) --expect 200" "--path $OTHER --expect 404"; do
  eval load --requests 20 "$r" >/dev/null 2>&1
done
sleep 0.5
base_kib=$(rss_kib)
base_fds=$(fd_count)
verdict "RSS with no connection" $([ "$base_kib" -lt 8192 ] && echo 1 || echo 0) "${base_kib} KiB (target under 8192 KiB)"

t0=$(date +%s%N)
"$LOAD" --port $PORT --label holder --hold "$IDLE" --hold-rate "$HOLD_RATE" --conns 0 \
  --duration 3600 --hold-wait 120 >"$DATA/holder.out" 2>"$DATA/holder.err" &
HOLDER=$!
BACKGROUND+=("$HOLDER")
wait_fds_at_least $((base_fds + IDLE)) $(( IDLE / HOLD_RATE + 30 ))
sleep 1
accepted=$(( $(fd_count) - base_fds ))
verdict "idle connections accepted" $([ "$accepted" -ge "$IDLE" ] && echo 1 || echo 0) \
  "$accepted of $IDLE, $(( ($(date +%s%N) - t0) / 1000000 )) ms after the first"
[ "$accepted" -gt 0 ] || exit 1
held_kib=$(rss_kib)
per_conn=$(( (held_kib - base_kib) * 1024 / accepted ))
verdict "memory per idle connection" $([ "$per_conn" -le 8192 ] && echo 1 || echo 0) \
  "$per_conn bytes (RSS ${base_kib} -> ${held_kib} KiB for $accepted; target at most 8192)"

errors=0
while read -r label args; do
  line=$(eval load --label "$label" $args 2>"$DATA/load.err")
  echo "  while idle connections are held: $line   ($(sed 's/^# [^:]*: //' "$DATA/load.err"))"
  errors=$(( errors + $(echo "$line" | awk '{print $5}') ))
done <<EOF2
post_c1 --conns 1 --duration 3 --method POST --path '$(q cidle)' --header '$CT' --body '$BODY' --expect 204
get_c1 --conns 1 --duration 3 --path '$(q cidle)' --expect 200
404_c8 --conns 8 --duration 3 --path '$OTHER' --expect 404
EOF2
verdict "requests answered beside $accepted idle connections" $([ "$errors" = 0 ] && echo 1 || echo 0) "$errors errors"

end_background "$HOLDER"
sed 's/^/  /' "$DATA/holder.err"
lost=$(grep -o 'held_lost=[0-9]*' "$DATA/holder.err" | cut -d= -f2)
verdict "idle connections kept" $([ "${lost:-1}" = 0 ] && echo 1 || echo 0) "${lost:-?} closed by the service"
for _ in $(seq 50); do [ "$(fd_count)" -le "$base_fds" ] && break; sleep 0.2; done
echo "after the idle connections closed: $(fd_count) descriptors (base $base_fds), RSS $(rss_kib) KiB, peak $(status_kib VmHWM) KiB"
exit $FAILED

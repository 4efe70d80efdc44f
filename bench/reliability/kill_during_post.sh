#!/usr/bin/env bash
# Kills the service with SIGKILL in the middle of a POST load, ROUNDS times on one
# data folder, restarting it each time. Every note answered 204 must be in the
# database afterwards, every stored note whole, and the file must pass SQLite's
# integrity check.
# Run time: about 40 s. Environment: ROUNDS=3 CONNS=8 (64 for group commits)
# TIMEOUT_MS=30000 (a POST behind 63 others that each sync for 80 ms waits 5 s), and
# those of common.sh (SLOW_SYNC=1 for 20 ms more per sync).
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-8}
TIMEOUT_MS=${TIMEOUT_MS:-30000}
use_data_folder kill
machine_note
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 program" >&2; exit 1; }

answered=0
for round in $(seq "$ROUNDS"); do
  start_service "$DATA" || exit 1
  # Note texts carry a number unique over all rounds.
  "$LOAD" --port $PORT --label "post_round$round" --conns "$CONNS" --duration 8 --timeout "$TIMEOUT_MS" --expect 204 \
    --method POST --path "$(q ckill)" --header "$CT" --seq-start $((round * 1000000)) \
    --body '{"note":"kill-{seq}","signature":"s"}' --ok-seqs "$DATA/ok.$round" \
    >/dev/null 2>"$DATA/load.$round" &
  LOADER=$!
  BACKGROUND=("$LOADER")
  sleep "$(awk -v r="$RANDOM" 'BEGIN{printf "%.2f", 1.5 + (r % 150) / 100}')"
  kill -KILL "$SVC_PID"
  wait "$SVC_PID" 2>/dev/null
  SVC_PID=
  wait "$LOADER"
  BACKGROUND=()
  n=$(wc -l <"$DATA/ok.$round")
  answered=$((answered + n))
  echo "round $round: killed during the load; $n notes answered 204 before"
done

start_service "$DATA" || exit 1
db="$DATA/vovEdavidu.db"
sqlite3 "$db" "SELECT note FROM notes WHERE contactId='ckill';" | sed 's/^kill-//' | sort >"$DATA/stored"
cat "$DATA"/ok.* | sort >"$DATA/answered"
missing=$(comm -23 "$DATA/answered" "$DATA/stored" | wc -l)
unanswered=$(comm -13 "$DATA/answered" "$DATA/stored" | wc -l)
integrity=$(sqlite3 "$db" "PRAGMA integrity_check;")
# A note cut short or mixed with another would not read kill-<number> with its "s".
broken=$(sqlite3 "$db" "SELECT count(*) FROM notes WHERE contactId='ckill' AND (note NOT GLOB 'kill-[0-9]*' OR note GLOB 'kill-*[^0-9]*' OR signature IS NOT 's');")
verdict "answered notes kept" $([ "$missing" = 0 ] && [ "$answered" -gt 0 ] && echo 1 || echo 0) \
  "$answered answered 204 over $ROUNDS kills, $missing of them missing ($unanswered stored without their 204 reaching the client)"
verdict "integrity check" $([ "$integrity" = ok ] && echo 1 || echo 0) "$integrity"
verdict "no note half-written" $([ "$broken" = 0 ] && echo 1 || echo 0) "$broken of the stored notes not whole"
line=$(load --label after --requests 1 --path "$(q ckill)" --expect 200 2>/dev/null)
verdict "serves after the last restart" $([ "$(echo "$line" | awk '{print $5}')" = 0 ] && echo 1 || echo 0) "$line"
exit $FAILED

#!/usr/bin/env bash
# A POST load at CONNS clients on a database of about DB_MB megabytes, first alone,
# then while another process copies the database: SQLite's shell (".backup") and
# "qor-service -backup". Per run: how long the copy took, the POSTs answered, those
# not answered 204, and the worst latency. The copy must be a sound database.
# Environment: DB_MB=200 CONNS=2, and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

DB_MB=${DB_MB:-200}
CONNS=${CONNS:-2}
use_data_folder backup
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 program" >&2; exit 1; }
db="$DATA/vovEdavidu.db"

# The service makes the file and its schema; SQLite's shell fills it, 4000 bytes of
# UTF-16 text a note.
start_service "$DATA" || exit 1
stop_service
sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $((DB_MB * 256)))
  INSERT INTO notes (machineId, contactId, netClass, note, timestamp, signature)
  SELECT 0, 'cfill', 'n1', printf('%.2000c', 'x'), 0, 's' FROM n;" || exit 1
echo "database: $(( $(stat -c %s "$db") / 1048576 )) MB, $(sqlite3 "$db" 'SELECT count(*) FROM notes') notes"
start_service "$DATA" || exit 1

# run NAME COMMAND...: the load from 1 s before COMMAND until it ends.
run() {
  local name=$1 t0 t1 summary
  shift
  "$LOAD" --port $PORT --label "$name" --conns "$CONNS" --duration 600 --timeout 10000 \
    --method POST --path "$(q cbackup)" --header "$CT" --body "$BODY" --expect 204 \
    >/dev/null 2>"$DATA/load.$name" &
  BACKGROUND=($!)
  sleep 1
  t0=$(date +%s%N)
  "$@" 2>"$DATA/copy.$name" || echo "$name: the copy failed: $(cat "$DATA/copy.$name")"
  t1=$(date +%s%N)
  end_background "${BACKGROUND[@]}"
  summary=$(grep '^#' "$DATA/load.$name")
  completed=$(sed -n 's/.* completed=\([0-9]*\).*/\1/p' <<<"$summary")
  max=$(sed -n 's/.* max=\([0-9.]*ms\).*/\1/p' <<<"$summary")
  statuses=$(sed -n 's/.* status\[\([^]]*\)\].*/\1/p' <<<"$summary")
  errors=$(sed -n 's/.* errors\[\([^]]*\)\].*/\1/p' <<<"$summary")
  ok=$(grep -o '204=[0-9]*' <<<"$statuses" | cut -d= -f2)
  printf '%-15s copy %6.2f s  POSTs answered %6s  not 204 %5s  worst %10s  [%s] [%s]\n' \
    "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print (b - a) / 1e9}')" "$completed" \
    "$((completed - ${ok:-0}))" "$max" "$statuses" "$errors"
}

run alone sleep 10
run sqlite3-backup sqlite3 "$db" ".backup $DATA/shell-copy.db"
run qor-backup env STATE_DIRECTORY="$DATA" "$SERVICE" -backup "$DATA/qor-copy.db"
for copy in shell-copy qor-copy; do
  [ -f "$DATA/$copy.db" ] || continue
  echo "$copy: $(sqlite3 "$DATA/$copy.db" 'PRAGMA quick_check') ($(( $(stat -c %s "$DATA/$copy.db") / 1048576 )) MB)"
done

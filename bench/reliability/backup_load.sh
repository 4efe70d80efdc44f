#!/usr/bin/env bash
# A POST load of CONNS clients, each from an address of its own (127.0.0.10 on), each
# storing notes of NOTE_KB KiB one after another, on a database of about DB_MB
# megabytes: while "qor-service -backup" copies the database (and, with
# SHELL_BACKUP=1, while SQLite's shell runs ".backup"), then alone, for comparison
# (the load makes the database grow fast, so the copy comes first). Per run: how long
# the copy took, the POSTs answered, those not answered 204, and the worst POST
# latency. Then each copy's PRAGMA integrity_check. ALONE_FIRST=1 runs the load alone
# first, so that the copy begins on a database that it has grown (by about 4 GB).
# Environment: DB_MB=1024 CONNS=20 NOTE_KB=1024 ALONE_S=10 ALONE_FIRST=0
# SHELL_BACKUP=0, and those of common.sh.
set -uo pipefail
source "$(dirname "$0")/common.sh"
enter_netns "$@"

DB_MB=${DB_MB:-1024}
CONNS=${CONNS:-20}
NOTE_KB=${NOTE_KB:-1024}
ALONE_S=${ALONE_S:-10}
CLIENTS="python3 $(dirname "$0")/clients.py"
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
echo "database: $(( $(stat -c %s "$db") / 1048576 )) MB, $(sqlite3 "$db" 'SELECT count(*) FROM notes') notes;" \
  "$CONNS clients POST notes of $NOTE_KB KiB; $(nproc) cores"
$CLIENTS jsonbody note $((NOTE_KB * 1024)) "$DATA/note.json"
start_service "$DATA" || exit 1

# run NAME COMMAND...: the load from 1 s before COMMAND until it ends.
run() {
  local name=$1 t0 t1 summary requests worst ok
  shift
  $CLIENTS flood "$CONNS" 3600 "$DATA/note.json" "$(q cbackup)" 127.0.0.10 >"$DATA/load.$name" &
  BACKGROUND+=($!)
  sleep 1
  t0=$(date +%s%N)
  "$@" 2>"$DATA/copy.$name" || echo "$name: the copy failed: $(cat "$DATA/copy.$name")"
  t1=$(date +%s%N)
  end_background "${BACKGROUND[@]}"
  summary=$(cat "$DATA/load.$name")
  requests=$(sed -n 's/^requests=\([0-9]*\).*/\1/p' <<<"$summary")
  worst=$(sed -n 's/.*worst_s=\([0-9.]*\).*/\1/p' <<<"$summary")
  ok=$(grep -o "'HTTP/1.1 204 OK': [0-9]*" <<<"$summary" | grep -o '[0-9]*$')
  printf '%-15s copy %6.2f s  POSTs answered %5s  not 204 %4s  worst %6s s  %s\n' \
    "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print (b - a) / 1e9}')" "$requests" \
    "$((requests - ${ok:-0}))" "$worst" "$(sed -n 's/.*statuses=\({.*}\).*/\1/p' <<<"$summary")"
}

if [ "${ALONE_FIRST:-0}" = 1 ]; then
  run alone sleep "$ALONE_S"
  ALONE_S=0
fi
echo "database: $(( $(stat -c %s "$db") / 1048576 )) MB when the copy's load begins"
run qor-backup env STATE_DIRECTORY="$DATA" "$SERVICE" -backup "$DATA/qor-copy.db"
[ "${SHELL_BACKUP:-0}" = 1 ] && run sqlite3-backup sqlite3 "$db" ".backup $DATA/shell-copy.db"
[ "$ALONE_S" = 0 ] || run alone sleep "$ALONE_S"
stop_service
for copy in shell-copy qor-copy; do
  [ -f "$DATA/$copy.db" ] || continue
  echo "$copy: integrity_check $(sqlite3 "$DATA/$copy.db" 'PRAGMA integrity_check')," \
    "$(( $(stat -c %s "$DATA/$copy.db") / 1048576 )) MB, $(sqlite3 "$DATA/$copy.db" 'SELECT count(*) FROM notes') notes"
done

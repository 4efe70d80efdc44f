#!/usr/bin/env bash
# -backup of the Windows service under Wine, in a private network namespace with a
# Wine prefix of its own: a copy taken while the service runs (made by the service,
# asked with its control code, to a folder named "pre-install", which must not
# install anything), one refused onto the live database, and the restore: stop,
# replace the file, start.
# Usage: backup_round.sh qor-service.exe
set -euo pipefail
source "$(dirname "$0")/round_common.sh" "$@"

cp "$1" "$drive/qor-service.exe"
run 'C:\qor-service.exe' -install
run net start vezevuraduvi >/dev/null || fail "net start"
wait_for_service
store "before the copy"

mkdir "$drive/pre-install"
out=$(run 'C:\qor-service.exe' -backup 'C:\pre-install\notes.db' 2>&1) || fail "-backup: $out"
[ -z "$out" ] || fail "-backup printed: $out"
[ -f "$drive/pre-install/notes.db" ] || fail "-backup made no copy"
# The running service made it, through request and answer files it leaves nowhere.
left=$(ls "$drive/ProgramData/QOR" | grep '^backup-' || true)
[ -z "$left" ] || fail "-backup left in the data folder: $left"
store "after the copy"
if out=$(run 'C:\qor-service.exe' -backup 'C:\ProgramData\QOR\vovEdavidu.db' 2>&1); then
  fail "-backup onto the live database"
fi
grep -qF "is the live database" <<<"$out" || fail "-backup onto the live database said: $out"

run net stop vezevuraduvi >/dev/null || fail "net stop"
cp "$drive/pre-install/notes.db" "$drive/ProgramData/QOR/vovEdavidu.db"
run net start vezevuraduvi >/dev/null || fail "net start after the restore"
wait_for_service
listed "before the copy"
notes=$(curl -s -f "$url") || fail "GET"
if grep -qF "after the copy" <<<"$notes"; then fail "the restore kept a later note: $notes"; fi

run net stop vezevuraduvi >/dev/null || fail "net stop"
run 'C:\qor-service.exe' -uninstall
echo "backup round passed"

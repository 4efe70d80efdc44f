#!/usr/bin/env bash
# The Windows service's whole round under Wine, in a private network namespace with
# a Wine prefix of its own: -install, the registration read back, start through the
# service manager, store and list a note over loopback from the Linux side, stop,
# the log, -uninstall.
# Usage: service_round.sh qor-service.exe query_service.exe
set -euo pipefail
if [ "${QOR_IN_NAMESPACE:-}" != 1 ]; then
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  QOR_IN_NAMESPACE=1 exec unshare $flags "$0" "$@"
fi
ip link set lo up

wine=/usr/lib/wine
export WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qor-wine-round.XXXXXX") WINEDEBUG=-all
trap '$wine/wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
# A service created while a new prefix is still setting itself up silently goes
# again: wait for the set-up to end.
$wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
$wine/wineserver -w
# Without a server that outlives each program, Wine ends the service about two
# seconds after "net start" returns.
$wine/wineserver -p </dev/null >/dev/null 2>&1
$wine/wine64 wineboot </dev/null >/dev/null 2>&1

fail() { echo "FAILED: $*"; exit 1; }
drive=$WINEPREFIX/drive_c
cp "$1" "$drive/qor-service.exe"
cp "$2" "$drive/query_service.exe"
log=$drive/ProgramData/QOR/ServiceLog.txt

$wine/wine64 'C:\qor-service.exe' -install </dev/null
[ -d "$drive/ProgramData/QOR" ] || fail "-install made no data folder"
$wine/wine64 'C:\query_service.exe' </dev/null || fail "registration"
$wine/wine64 net start vezevuraduvi </dev/null >/dev/null || fail "net start"

url="http://127.0.0.1:60080/rovaza/v1/notes.json?mid=m1&contactId=c1&netClass=n1"
for _ in $(seq 50); do
  curl -s -o /dev/null "$url" && break
  sleep 0.2
done
curl -s -f -X POST -H 'Content-Type: application/json' \
  -d '{"note":"from Linux","signature":"sig"}' "$url" >/dev/null || fail "POST"
listed=$(curl -s -f "$url") || fail "GET"
echo "$listed" | grep -q '"note":"from Linux"' || fail "GET did not list the note: $listed"

$wine/wine64 net stop vezevuraduvi </dev/null >/dev/null || fail "net stop"
text=$(iconv -f UTF-16LE -t UTF-8 "$log") || fail "log is not UTF-16LE"
for line in "Startup" "Data dir: C:\\ProgramData\\QOR\\" "Listening at: :60080" \
  "Zombie connections: 0" "Shutdown"; do
  grep -qF -- "$line" <<<"$text" || fail "log lacks \"$line\": $text"
done

$wine/wine64 'C:\qor-service.exe' -uninstall </dev/null
if $wine/wine64 'C:\query_service.exe' </dev/null >/dev/null; then fail "-uninstall left it"; fi
[ -f "$drive/ProgramData/QOR/vovEdavidu.db" ] || fail "-uninstall took the notes"
echo "service round passed"

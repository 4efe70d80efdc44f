#!/usr/bin/env bash
# The Windows service's whole round under Wine, in a private network namespace with
# a Wine prefix of its own: -install, the registration read back, start through the
# service manager, store and list a note over loopback from the Linux side, stop,
# the log, -uninstall.
# Usage: service_round.sh qor-service.exe query_service.exe
set -euo pipefail
source "$(dirname "$0")/round_common.sh" "$@"

cp "$1" "$drive/qor-service.exe"
cp "$2" "$drive/query_service.exe"
log=$drive/ProgramData/QOR/ServiceLog.txt

$wine/wine64 'C:\qor-service.exe' -install </dev/null
[ -d "$drive/ProgramData/QOR" ] || fail "-install made no data folder"
$wine/wine64 'C:\query_service.exe' </dev/null || fail "registration"
$wine/wine64 net start vezevuraduvi </dev/null >/dev/null || fail "net start"

wait_for_service
store "from Linux"
listed "from Linux"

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

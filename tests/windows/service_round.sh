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

run_or_fail "-install" 'C:\qor-service.exe' -install
[ -d "$drive/ProgramData/QOR" ] || fail "-install made no data folder"
$wine/wine64 'C:\query_service.exe' </dev/null || fail "registration"
run_or_fail "net start" net start vezevuraduvi

wait_for_service
store "from Linux"
listed "from Linux"

stop_service
text=$(iconv -f UTF-16LE -t UTF-8 "$log") || fail "log is not UTF-16LE"
for line in "Startup" "Data dir: C:\\ProgramData\\QOR\\" "Listening at: :60080" \
  "Zombie connections: 0" "Shutdown"; do
  grep -qF -- "$line" <<<"$text" || fail "log lacks \"$line\": $text"
done

run_or_fail "-uninstall" 'C:\qor-service.exe' -uninstall
if $wine/wine64 'C:\query_service.exe' </dev/null >/dev/null; then fail "-uninstall left it"; fi
[ -f "$drive/ProgramData/QOR/vovEdavidu.db" ] || fail "-uninstall took the notes"
echo "service round passed"

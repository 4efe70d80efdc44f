# Sourced first by the Windows rounds: runs the script again in a private network
# namespace (so that port 60080 is its own), makes a Wine prefix of its own (thrown
# away at exit), and gives the helpers the rounds share.
#   source round_common.sh "$@"
if [ "${QOR_IN_NAMESPACE:-}" != 1 ]; then
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  QOR_IN_NAMESPACE=1 exec unshare $flags "$0" "$@"
fi
ip link set lo up

wine=/usr/lib/wine
# Shortcuts would otherwise also become menu entries on the Linux desktop of whoever
# runs the tests.
export WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qor-wine-round.XXXXXX") WINEDEBUG=-all \
  WINEDLLOVERRIDES=winemenubuilder.exe=d
trap '$wine/wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
# A service created while a new prefix is still setting itself up silently goes
# again: wait for the set-up to end.
$wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
$wine/wineserver -w
# Without a server that outlives each program, Wine ends the service about two
# seconds after "net start" returns.
$wine/wineserver -p </dev/null >/dev/null 2>&1
$wine/wine64 wineboot </dev/null >/dev/null 2>&1
drive=$WINEPREFIX/drive_c

fail() { echo "FAILED: $*" >&2; exit 1; }
run() { $wine/wine64 "$@" </dev/null; }
# Runs a Windows program; on failure, fails the round with $1 and what the program
# said. The C run time of Windows programs ends lines with \r\n.
run_or_fail() {
  local what=$1 text status=0
  shift
  text=$(run "$@" 2>&1) || status=$?
  [ $status -eq 0 ] || fail "$what exited with $status:"$'\n'"${text//$'\r'/}"
}
# Waits until the service manager reports the service running (query_service.exe,
# copied to C:\ by the round). Until then the service refuses a stop, and neither
# Wine's net stop nor its installer's StopServices asks twice: the installer goes on
# and removes or replaces a service that still runs.
wait_running() {
  local text
  text=$(run 'C:\query_service.exe' -running) || fail "the service is not running: ${text//$'\r'/}"
}
stop_service() {
  wait_running
  run_or_fail "net stop" net stop vezevuraduvi
}

url="http://127.0.0.1:60080/rovaza/v1/notes.json?mid=m1&contactId=c1&netClass=n1"
# Waits until the service answers, for at most 60 s: a loaded machine may take that
# long to start it.
wait_for_service() {
  for _ in $(seq 300); do
    curl -s -o /dev/null "$url" && return 0
    sleep 0.2
  done
  fail "the service does not answer"
}
# Stores a note with the text $1, from the Linux side.
store() {
  curl -s -f -X POST -H 'Content-Type: application/json' \
    -d "{\"note\":\"$1\",\"signature\":\"sig\"}" "$url" >/dev/null || fail "POST \"$1\""
}
# Fails unless a GET lists a note with the text $1.
listed() {
  local notes
  notes=$(curl -s -f "$url") || fail "GET"
  grep -qF "\"note\":\"$1\"" <<<"$notes" || fail "GET does not list \"$1\": $notes"
}

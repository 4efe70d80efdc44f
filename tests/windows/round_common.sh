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

url="http://127.0.0.1:60080/rovaza/v1/notes.json?mid=m1&contactId=c1&netClass=n1"
wait_for_service() {
  for _ in $(seq 50); do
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

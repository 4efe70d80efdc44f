#!/usr/bin/env bash
# The Windows installer under Wine, in a private network namespace with a Wine
# prefix of its own: the registration it makes equals the one "-install" makes; the
# service answers; the shortcut and the entry of installed programs are there; an
# upgrade keeps the notes and the running service, and a downgrade is refused;
# removal leaves the notes alone.
# Usage: msi_round.sh VERSION.msi NEXT-VERSION.msi NEXT-BUILD-FOLDER qor-service.exe
#                     query_service.exe query_product.exe UPGRADE-CODE VERSION NEXT-VERSION
set -euo pipefail
if [ "${QOR_IN_NAMESPACE:-}" != 1 ]; then
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  QOR_IN_NAMESPACE=1 exec unshare $flags "$0" "$@"
fi
ip link set lo up
msi=$1 next_msi=$2 next_build=$3 service_exe=$4 query_service=$5 query_product=$6
upgrade_code=$7 version=$8 next_version=$9

wine=/usr/lib/wine
# Shortcuts would otherwise also become menu entries on the Linux desktop of whoever
# runs the tests.
export WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qor-wine-msi.XXXXXX") WINEDEBUG=-all \
  WINEDLLOVERRIDES=winemenubuilder.exe=d
trap '$wine/wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
# As in the service round: wait for the new prefix to set itself up, and keep a
# server that outlives each program, or Wine ends the service soon after it starts.
$wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
$wine/wineserver -w
$wine/wineserver -p </dev/null >/dev/null 2>&1
$wine/wine64 wineboot </dev/null >/dev/null 2>&1

fail() { echo "FAILED: $*" >&2; exit 1; }
run() { $wine/wine64 "$@" </dev/null; }
drive=$WINEPREFIX/drive_c
programs="$drive/Program Files/QOR"
data=$drive/ProgramData/QOR
cp "$msi" "$drive/qor.msi"
cp "$next_msi" "$drive/qor-next.msi"
cp "$query_service" "$query_product" "$drive/"
# The C run time of the query programs ends its lines with \r\n.
registration() {
  local text
  text=$(run 'C:\query_service.exe') || fail "registration: $text"
  echo "${text//$'\r'/}"
}
product() {
  local text status=0
  text=$(run 'C:\query_product.exe' "{$upgrade_code}") || status=$?
  echo "${text//$'\r'/}"
  return $status
}
has() { grep -qxF -- "$2" <<<"$1" || fail "expected \"$2\" in:"$'\n'"$1"; }

url="http://127.0.0.1:60080/rovaza/v1/notes.json?mid=m1&contactId=c1&netClass=n1"
wait_for_service() {
  for _ in $(seq 50); do
    curl -s -o /dev/null "$url" && return 0
    sleep 0.2
  done
  fail "the service does not answer"
}
store() {
  curl -s -f -X POST -H 'Content-Type: application/json' \
    -d "{\"note\":\"$1\",\"signature\":\"sig\"}" "$url" >/dev/null || fail "POST $1"
}
listed() {
  local notes
  notes=$(curl -s -f "$url") || fail "GET"
  grep -qF "\"note\":\"$1\"" <<<"$notes" || fail "GET does not list \"$1\": $notes"
}

echo "== the registration by hand, from where the installer puts the program"
mkdir -p "$programs"
cp "$service_exe" "$programs/qor-service.exe"
run 'C:\Program Files\QOR\qor-service.exe' -install
by_hand=$(registration)
run 'C:\Program Files\QOR\qor-service.exe' -uninstall
rm -rf "$programs" "$data"

echo "== msiexec /i"
run msiexec /i 'C:\qor.msi' /qn || fail "msiexec /i exited with $?"
by_installer=$(registration)
echo "$by_installer"
[ "$by_installer" = "$by_hand" ] ||
  fail "the installer's registration differs from -install's:"$'\n'"$by_hand"
has "$by_installer" 'program: "C:\Program Files\QOR\qor-service.exe"'
[ -f "$programs/qor-config.exe" ] || fail "no qor-config.exe"
[ -d "$data" ] || fail "no data folder"
wait_for_service
store "before the upgrade"
listed "before the upgrade"
facts=$(product) || fail "no product: $facts"
echo "$facts"
for line in "products: 1" "version: $version" "publisher: Rozeva" "product icon: present" \
  "shortcut: present" 'shortcut target: C:\Program Files\QOR\qor-config.exe' \
  "shortcut icon: present, 0"; do
  has "$facts" "$line"
done

echo "== msiexec /i of the next version: an upgrade"
run msiexec /i 'C:\qor-next.msi' /qn || fail "the upgrade exited with $?"
facts=$(product) || fail "no product after the upgrade: $facts"
has "$facts" "products: 1"
has "$facts" "version: $next_version"
cmp "$programs/qor-service.exe" "$next_build/service/qor-service.exe" ||
  fail "qor-service.exe not replaced"
cmp "$programs/qor-config.exe" "$next_build/config/qor-config.exe" ||
  fail "qor-config.exe not replaced"
[ "$(registration)" = "$by_hand" ] || fail "the upgrade changed the registration"
wait_for_service
listed "before the upgrade"
store "after the upgrade"

echo "== msiexec /i of the older version: refused"
if run msiexec /i 'C:\qor.msi' /qn; then fail "the downgrade was installed"; fi
has "$(product)" "version: $next_version"
listed "after the upgrade"

echo "== msiexec /x"
run msiexec /x 'C:\qor-next.msi' /qn || fail "msiexec /x exited with $?"
if run 'C:\query_service.exe' >/dev/null; then fail "the service is still registered"; fi
if product >/dev/null; then fail "the product is still installed"; fi
[ ! -e "$programs" ] || fail "left $(ls "$programs")"
[ -z "$(find "$drive" -name 'QOR Config.lnk')" ] || fail "the shortcut is still there"
[ -f "$data/vovEdavidu.db" ] || fail "the notes are gone"
[ -f "$data/ServiceLog.txt" ] || fail "the log is gone"
echo "installer round passed"

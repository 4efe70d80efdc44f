#!/usr/bin/env bash
# The Windows installer under Wine, in a private network namespace with a Wine
# prefix of its own: the registration it makes equals the one "-install" makes; the
# service answers; the shortcut and the entry of installed programs are there; a
# repair keeps the service and the notes, brings back a service deleted by hand, and
# fails, leaving it, over a service of another program; an upgrade, with a handle to
# the service held open, keeps the notes and the running service and adopts the
# registration rather than make it again; a downgrade is refused; removal leaves the
# notes alone. Each msiexec prints what it returned and the registration read back.
# Usage: msi_round.sh VERSION.msi NEXT-VERSION.msi NEXT-BUILD-FOLDER qor-service.exe
#                     query_service.exe query_product.exe UPGRADE-CODE VERSION NEXT-VERSION
set -euo pipefail
source "$(dirname "$0")/round_common.sh" "$@"
msi=$1 next_msi=$2 next_build=$3 service_exe=$4 query_service=$5 query_product=$6
upgrade_code=$7 version=$8 next_version=$9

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
# msiexec with these arguments, silently; prints what it returned and the
# registration read back afterwards, and returns what msiexec returned.
msiexec_step() {
  local status=0 text
  rm -f "$drive/msiexec.log"
  run msiexec "$@" /qn /l*v 'C:\msiexec.log' || status=$?
  text=$(run 'C:\query_service.exe') || true
  echo "msiexec $* returned $status; registration read back:"
  echo "${text//$'\r'/}" | sed 's/^/    /'
  # Its log tells which action failed.
  [ $status -eq 0 ] || tr -d '\r' <"$drive/msiexec.log" | grep -a -B3 'Return value 3' || true
  return $status
}

echo "== the registration by hand, from where the installer puts the program"
mkdir -p "$programs"
cp "$service_exe" "$programs/qor-service.exe"
run_or_fail "-install" 'C:\Program Files\QOR\qor-service.exe' -install
by_hand=$(registration)
run_or_fail "-uninstall" 'C:\Program Files\QOR\qor-service.exe' -uninstall
rm -rf "$programs" "$data"

echo "== msiexec /i"
msiexec_step /i 'C:\qor.msi' || fail "msiexec /i exited with $?"
by_installer=$(registration)
[ "$by_installer" = "$by_hand" ] ||
  fail "the installer's registration differs from -install's:"$'\n'"$by_hand"
has "$by_installer" 'program: "C:\Program Files\QOR\qor-service.exe"'
[ -f "$programs/qor-config.exe" ] || fail "no qor-config.exe"
[ -d "$data" ] || fail "no data folder"
wait_for_service
store "before the repair"
listed "before the repair"
facts=$(product) || fail "no product: $facts"
echo "$facts"
for line in "products: 1" "version: $version" "publisher: Rozeva" "product icon: present" \
  "shortcut: present" 'shortcut target: C:\Program Files\QOR\qor-config.exe' \
  "shortcut icon: present, 0"; do
  has "$facts" "$line"
done

# A repair stops the service, puts the files back, runs -install and starts it.
# Wine's msiexec has no /f: given a product code it says "Product code treatment not
# implemented yet" and exits with 1, given the package 1605. The properties that /fa
# sets repair the same way, through the package.
repair=(/i 'C:\qor.msi' REINSTALL=ALL REINSTALLMODE=amus)
echo "== a repair (msiexec /fa)"
wait_running
msiexec_step "${repair[@]}" || fail "the repair exited with $?"
[ "$(registration)" = "$by_hand" ] || fail "the repair changed the registration"
wait_running
listed "before the repair"

echo "== a repair of a product whose service was deleted by hand"
stop_service
run_or_fail "sc delete" sc delete vezevuraduvi
if run 'C:\query_service.exe' >/dev/null; then fail "sc delete left the service"; fi
msiexec_step "${repair[@]}" || fail "the repair exited with $?"
[ "$(registration)" = "$by_hand" ] || fail "the repair registered another service"
wait_running
listed "before the repair"

echo "== a repair over a service of another program: fails, and leaves it"
stop_service
run_or_fail "-uninstall" 'C:\Program Files\QOR\qor-service.exe' -uninstall
mkdir -p "$drive/elsewhere"
cp "$service_exe" "$drive/elsewhere/qor-service.exe"
run_or_fail "-install from elsewhere" 'C:\elsewhere\qor-service.exe' -install
elsewhere=$(registration)
if msiexec_step "${repair[@]}"; then fail "the repair kept a service of another program"; fi
[ "$(registration)" = "$elsewhere" ] || fail "the failed repair changed the registration"
run_or_fail "-uninstall" 'C:\elsewhere\qor-service.exe' -uninstall
msiexec_step "${repair[@]}" || fail "the repair exited with $?"
[ "$(registration)" = "$by_hand" ] || fail "the repair registered another service"
wait_for_service
listed "before the repair"
store "before the upgrade"

# A handle held open, as the services console or a monitoring agent holds one: a
# service deleted meanwhile is only marked for deletion, and its name cannot be
# registered again until the handle is closed (error 1072), so an upgrade that removed
# the registration and made it again would fail here. The holder also marks the
# registration with a description, which no installation sets: still there afterwards,
# it shows the registration was adopted, never made anew. (That a failed upgrade
# leaves the older version is Windows Installer's rollback, which Wine's does not
# have: it removes what the failed installation installed, the older version's files
# with it.)
echo "== msiexec /i of the next version: an upgrade, with a handle to the service held open"
wait_running
mark="held open by the upgrade round"
coproc HOLDER { $wine/wine64 'C:\query_service.exe' -hold "$mark"; }
holder_pid=$HOLDER_PID
read -r -t 60 held <&"${HOLDER[0]}" || true
[ "${held//$'\r'/}" = held ] || fail "no handle held: $held"
msiexec_step /i 'C:\qor-next.msi' || fail "the upgrade exited with $?"
facts=$(product) || fail "no product after the upgrade: $facts"
has "$facts" "products: 1"
has "$facts" "version: $next_version"
cmp "$programs/qor-service.exe" "$next_build/service/qor-service.exe" ||
  fail "qor-service.exe not replaced"
cmp "$programs/qor-config.exe" "$next_build/config/qor-config.exe" ||
  fail "qor-config.exe not replaced"
[ "$(registration)" = "$by_hand" ] || fail "the upgrade changed the registration"
description=$(run 'C:\query_service.exe' -description) || fail "$description"
echo "${description//$'\r'/} (read back through a new handle)"
[ "${description//$'\r'/}" = "description: $mark" ] ||
  fail "the upgrade made the registration anew: $description"
wait_running
wait_for_service
listed "before the repair"
listed "before the upgrade"
store "after the upgrade"
exec {HOLDER[1]}>&-
wait "$holder_pid" || fail "the holder of the handle exited with $?"

echo "== msiexec /i of the older version: refused"
if msiexec_step /i 'C:\qor.msi'; then fail "the downgrade was installed"; fi
has "$(product)" "version: $next_version"
listed "after the upgrade"

echo "== msiexec /x"
wait_running
msiexec_step /x 'C:\qor-next.msi' || fail "msiexec /x exited with $?"
if run 'C:\query_service.exe' >/dev/null; then fail "the service is still registered"; fi
if product >/dev/null; then fail "the product is still installed"; fi
[ ! -e "$programs" ] || fail "left $(ls "$programs")"
[ -z "$(find "$drive" -name 'QOR Config.lnk')" ] || fail "the shortcut is still there"
[ -f "$data/vovEdavidu.db" ] || fail "the notes are gone"
[ -f "$data/ServiceLog.txt" ] || fail "the log is gone"
echo "installer round passed"

#!/usr/bin/env bash
# The Debian package as users run it: made by cpack from the build folder, installed
# with dpkg in a container that boots systemd as PID 1 (systemd-nspawn over an overlay
# of this machine's own root, with a private network), and taken through its life:
# install, serve, restart, kill, journal, sandbox, backup and restore, remove,
# reinstall, upgrade, disable, purge. Every wait is for a state, with a bound.
# Where it cannot run (not root, no systemd-nspawn, no overlay), it fails.
# Usage: container_test.sh BUILD-FOLDER
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root: the container is booted with systemd-nspawn"
command -v systemd-nspawn >/dev/null || fail "no systemd-nspawn (package systemd-container)"

# In a mount namespace of its own: the overlay, and what nspawn keeps in /run, vanish
# with it however the test ends.
if [ "${QOR_IN_MOUNT_NAMESPACE:-}" != 1 ]; then
  QOR_IN_MOUNT_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/qor-container-XXXXXX)
root=$work/root
unit=vezevuraduvi.service
unit_user=vezevuraduvi  # DynamicUser= names the user after the unit
nspawn=
cleanup() {
  local status=$?
  if [ $status -ne 0 ] && [ -s "$work/boot.log" ]; then
    echo "-- the container's console, last lines:"
    tail -n 40 "$work/boot.log"
  fi
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # nspawn asks the container's systemd to halt.
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 600); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  umount -R "$root" 2>/dev/null || true
  umount "$work/layer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo; echo "== $*"; }
# Runs `command...` until it succeeds, for at most $1 seconds; fails with $2 then.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "$what, after ${limit} s"
    sleep 0.2
  done
}

echo "== cpack"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log") || { cat "$work/cpack.log"; fail cpack; }
deb=$(ls "$work"/out/qor_*_amd64.deb)
echo "$(basename "$deb")"

echo "== the container"
mkdir "$work/layer" "$root"
mount -t tmpfs tmpfs "$work/layer"
mkdir "$work/layer/upper" "$work/layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$root" ||
  fail "cannot mount an overlay of /"
# This machine's image refuses service starts from maintainer scripts (a container
# image's habit); a Debian system has no such policy. Gone from the overlay only.
rm -f "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/root/qor.deb"
mount -t tmpfs tmpfs /run
systemd-nspawn --keep-unit --register=no --private-network -D "$root" -b -- systemd.firstboot=off \
  </dev/null >"$work/boot.log" 2>&1 &
nspawn=$!
booted() {
  kill -0 "$nspawn" 2>/dev/null || { cat "$work/boot.log"; fail "systemd-nspawn ended"; }
  leader=$(pgrep -P "$nspawn" -x systemd) || return 1
}
wait_for 60 "no systemd in the container" booted
in_ct() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Until the container's systemd answers, then until its boot has ended.
system_state() {
  state=$(in_ct timeout 120 systemctl is-system-running --wait 2>/dev/null) || true
  [ "$state" = running ] || [ "$state" = degraded ]
}
wait_for 180 "the container's boot did not end" system_state
echo "systemd in the container (PID $leader on the host): $state"
# This machine's own units may fail in a container; they are not the package's.
[ "$state" = running ] || in_ct systemctl --failed --no-legend --no-pager

url='http://127.0.0.1:60080/rovaza/v1/notes.json?mid=m1&contactId=alice&netClass=work'
answers() { in_ct curl -s -o /dev/null "$url"; }
store() {
  in_ct curl -s -f -X POST -H 'Content-Type: application/json' \
    -d "{\"note\":\"$1\",\"signature\":\"sig-1\"}" "$url" >/dev/null || fail "POST \"$1\""
}
# Prints the list; fails unless it holds the note $1.
listed() {
  local notes
  notes=$(in_ct curl -s -f "$url") || fail "GET"
  echo "GET: $notes"
  grep -qF "\"note\":\"$1\"" <<<"$notes" || fail "the list lacks \"$1\""
}
unit_is() {  # unit_is enabled|active VALUE
  local got
  got=$(in_ct systemctl "is-$1" "$unit" 2>/dev/null) || true
  echo "is-$1: $got"
  [ "$got" = "$2" ] || fail "is-$1 says $got, not $2"
}
main_pid() { in_ct systemctl show -p MainPID --value "$unit"; }
# Waits until the service runs under a main PID other than $1 and answers.
runs_anew() {
  local pid
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ] &&
    [ "$(in_ct systemctl is-active "$unit")" = active ] && answers
}
dpkg_in_ct() {
  in_ct dpkg "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }
  grep -v '^(Reading database' "$work/dpkg.log" | sed 's/^/  /'
}

note="kept through its life"

step "1. dpkg -i: enabled and active"
dpkg_in_ct -i /root/qor.deb
unit_is enabled enabled
unit_is active active
wait_for 30 "the service does not answer" answers

step "2. a note is stored and listed"
store "$note"
listed "$note"

step "3. systemctl restart keeps it"
before=$(main_pid)
in_ct systemctl restart "$unit"
wait_for 30 "the service did not come back" runs_anew "$before"
echo "MainPID $before -> $(main_pid)"
listed "$note"

step "4. SIGKILL of the main PID: systemd starts it again"
before=$(main_pid)
in_ct kill -KILL "$before"
start=$SECONDS
wait_for 90 "systemd did not start the service again" runs_anew "$before"
echo "MainPID $before killed; $(main_pid) runs after $((SECONDS - start)) s" \
  "($(in_ct systemctl show -p NRestarts "$unit"))"
listed "$note"

step "5. the journal has the start-up lines"
in_ct journalctl -u "$unit" -o cat --no-pager -n 200 >"$work/journal"
for line in "Startup" "Data dir: /var/lib/private/QOR/" "Database opened" "Listening at: :60080"; do
  grep -qxF "$line" "$work/journal" || { cat "$work/journal"; fail "no journal line \"$line\""; }
done
# The last start's lines.
tac "$work/journal" | grep -m1 -B20 -xF Startup | tac | grep -v '^vezevuraduvi.service:' | sed 's/^/  /'

step "6. systemd-analyze security: 2.0 or less"
exposure=$(in_ct systemd-analyze security --no-pager "$unit" | grep 'Overall exposure level') ||
  fail "no exposure level"
echo "$exposure"
score=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$exposure")
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "exposure $score"

step "7. the README's backup, as root under umask 022: a 0600 copy with the notes"
# Made by the running service, which listens for it in its data folder, as its user.
socket=$(in_ct stat -c '%F %a %U' /var/lib/QOR/backup.sock) || fail "the service takes no backup requests"
echo "/var/lib/QOR/backup.sock: $socket"
[ "$socket" = "socket 600 $unit_user" ] || fail "the backup socket is $socket"
copy=/root/notes-2024-05-01.db
out=$(in_ct sh -c "umask 022 && exec qor-service -backup $copy" 2>&1) || fail "-backup: $out"
[ -z "$out" ] || fail "-backup printed: $out"
mode=$(in_ct stat -c '%a %U' "$copy")
echo "$copy: mode and owner $mode"
[ "$mode" = "600 root" ] || fail "the copy is $mode"
in_ct sqlite3 "$copy" 'SELECT note FROM notes' | sed 's/^/  copy holds: /'
in_ct sqlite3 "$copy" 'SELECT note FROM notes' | grep -qxF "$note" || fail "the copy lacks the note"

step "7a. the README's restore brings the copy back"
store "after the copy"
in_ct sh -e -c "
  systemctl stop vezevuraduvi
  rm -f /var/lib/QOR/vovEdavidu.db-journal
  cp $copy /var/lib/QOR/vovEdavidu.db
  chown --reference=/var/lib/QOR/ /var/lib/QOR/vovEdavidu.db
  chmod 600 /var/lib/QOR/vovEdavidu.db
  systemctl start vezevuraduvi" || fail "the restore commands"
wait_for 30 "the service does not answer after the restore" answers
listed "$note"
! in_ct curl -s "$url" | grep -qF "after the copy" || fail "the restore kept a later note"
echo "the later note is gone"

step "8. dpkg -r: stopped, the notes kept"
dpkg_in_ct -r qor
unit_is active inactive
in_ct ls -la /var/lib/QOR /var/lib/private/QOR | sed 's/^/  /'
in_ct test -f /var/lib/private/QOR/vovEdavidu.db || fail "removal lost the notes"
! answers || fail "the service still answers"

step "9. a reinstall runs it again, with the note"
dpkg_in_ct -i /root/qor.deb
unit_is enabled enabled
unit_is active active
wait_for 30 "the service does not answer" answers
listed "$note"

step "9a. an upgrade (the package again) restarts it"
before=$(main_pid)
dpkg_in_ct -i /root/qor.deb
wait_for 30 "the upgrade did not restart the service" runs_anew "$before"
echo "MainPID $before -> $(main_pid)"

step "9b. an administrator's disable is kept by an upgrade"
in_ct systemctl disable --now "$unit" 2>&1 | sed 's/^/  /'
dpkg_in_ct -i /root/qor.deb
unit_is enabled disabled
unit_is active inactive

step "10. dpkg --purge removes the notes"
dpkg_in_ct --purge qor
in_ct test ! -e /var/lib/private/QOR || fail "/var/lib/private/QOR is left"
in_ct test ! -L /var/lib/QOR -a ! -e /var/lib/QOR || fail "/var/lib/QOR is left"
echo "/var/lib/QOR and /var/lib/private/QOR are gone"

echo
echo "container checks passed"

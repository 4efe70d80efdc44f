#!/usr/bin/env bash
# The Debian package: made by cpack from the build folder, checked by lintian, and
# installed, removed and purged with dpkg in a throw-away copy of this machine (an
# overlay of / in a private mount namespace, entered with chroot), once as here
# where PID 1 is not systemd, and once with a stand-in systemctl that records what
# the maintainer scripts ask of systemd.
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/qor-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
unit=vezevuraduvi.service

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cpack"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log") || { cat "$work/cpack.log"; fail cpack; }
deb=$(ls "$work"/out/qor_*_amd64.deb)
echo "$(basename "$deb")"

echo "== contents"
dpkg-deb -c "$deb" >"$work/contents"
for path in ./usr/bin/qor-service ./usr/bin/qor-config ./lib/systemd/system/$unit \
            ./usr/share/applications/qor-config.desktop \
            ./usr/share/icons/hicolor/48x48/apps/qor-config.png \
            ./usr/share/doc/qor/copyright; do
  grep -q " $path\$" "$work/contents" || fail "$path not in the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
# Request bodies are read by a parser of the service's own; Jansson is only the tests'
# reference, so the programs need no JSON library.
for library in libc6 libsqlite3-0 libsystemd0 libstdc++6 libqt6widgets6; do
  grep -qx -- "$library" <<<"$names" || fail "no dependency on $library"
done

echo "== lintian"
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
echo "lintian: $(grep -c '^E:' "$work/lintian" || true) errors, $(grep -c '^W:' "$work/lintian" || true) warnings"
! grep -q '^E:' "$work/lintian" || fail "lintian reports errors"

# Runs the rest as root of a private copy of the machine; nothing here changes.
cp "$deb" "$work/qor.deb"
unshare --mount --propagation private bash -euo pipefail -s "$work" "$unit" <<'INSIDE'
work=$1 unit=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work/layer"
mount -t tmpfs tmpfs "$work/layer"
mkdir "$work/layer/upper" "$work/layer/work" "$work/layer/root"
root=$work/layer/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$work/qor.deb" "$root/tmp/qor.deb"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
link=/etc/systemd/system/multi-user.target.wants/$unit

echo "== dpkg without systemd as PID 1"
in_root dpkg -i /tmp/qor.deb >/dev/null || fail "dpkg -i"
[ -x "$root/usr/bin/qor-service" ] || fail "qor-service not installed"
[ "$(readlink "$root$link")" = "/lib/systemd/system/$unit" ] || fail "not enabled"
in_root systemd-analyze verify "/lib/systemd/system/$unit" || fail "verify of the packaged unit"
echo "dpkg -i: installed and enabled"
# Data as the service leaves it: its own user's folder and the link to it.
mkdir -p "$root/var/lib/private/QOR"
echo notes >"$root/var/lib/private/QOR/vovEdavidu.db"
ln -s private/QOR "$root/var/lib/QOR"
in_root dpkg -r qor >/dev/null || fail "dpkg -r"
[ ! -e "$root/usr/bin/qor-service" ] || fail "qor-service left after removal"
[ ! -e "$root/lib/systemd/system/$unit" ] || fail "unit left after removal"
[ -f "$root/var/lib/QOR/vovEdavidu.db" ] || fail "removal lost the data"
echo "dpkg -r: programs and unit gone, data kept"
in_root dpkg -P qor >/dev/null || fail "dpkg -P"
[ ! -e "$root/var/lib/private/QOR" ] && [ ! -L "$root/var/lib/QOR" ] || fail "purge left the data"
[ ! -L "$root$link" ] || fail "purge left the enable link"
echo "dpkg -P: data and enable link gone"

echo "== dpkg with a stand-in systemd"
mkdir -p "$root/run/systemd/system"
# Where a policy forbids starting services (as in many containers), let it.
rm -f "$root/usr/sbin/policy-rc.d"
cat >"$root/usr/bin/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
case "$*" in *is-enabled*) echo enabled ;; *--version*) echo "systemd 252 (252)" ;; esac
exit 0
STUB
chmod 755 "$root/usr/bin/systemctl"
in_root dpkg -i /tmp/qor.deb >/dev/null || fail "dpkg -i"
grep -qE -- "(^| )daemon-reload$" "$root/tmp/systemctl.log" || fail "no daemon-reload"
grep -qE -- "(^| )start $unit$" "$root/tmp/systemctl.log" || fail "not started"
# The packaged unit is what "-install" writes for the installed program.
in_root /usr/bin/qor-service -install || fail "-install"
cmp "$root/lib/systemd/system/$unit" "$root/etc/systemd/system/$unit" ||
  fail "the packaged unit differs from the one -install writes"
in_root /usr/bin/qor-service -uninstall
: >"$root/tmp/systemctl.log"
in_root dpkg -r qor >/dev/null || fail "dpkg -r"
grep -qE -- "(^| )stop $unit$" "$root/tmp/systemctl.log" || fail "not stopped"
echo "dpkg -i started the service (its unit equals the one -install writes), dpkg -r stopped it"
INSIDE
echo "package checks passed"

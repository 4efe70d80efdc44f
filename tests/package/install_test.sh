#!/usr/bin/env bash
# `cmake --install` of a build folder, as a user would run it:
# - into a prefix below /tmp, which the service's sandbox hides: both programs,
#   qor-config's desktop entry (valid, naming what was installed with it) and its
#   icons; no unit, and a warning that says why; exit 0;
# - staged below /tmp (DESTDIR) for a prefix the service can see: the unit too,
#   starting the program where that prefix puts it.
# Usage: install_test.sh BUILD-FOLDER
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/qor-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
unit=vezevuraduvi.service
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cmake --install --prefix (below /tmp)"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/out" 2>&1 ||
  { cat "$work/out"; fail "cmake --install exited with $?"; }
grep -v '^-- ' "$work/out" || true
# CMake wraps the warning's lines.
warning=$(tr -s ' \n' '  ' <"$work/out")
grep -qF "unit is left out" <<<"$warning" && grep -qF "cannot see $prefix/bin/qor-service" <<<"$warning" ||
  fail "no warning that names the reason"
[ -z "$(find "$prefix" -name '*.service')" ] || fail "a unit was installed"
for program in qor-service qor-config; do
  [ -x "$prefix/bin/$program" ] || fail "$program not installed"
done

entry=$prefix/share/applications/qor-config.desktop
# Hints count too: the entry should pass without a remark.
remarks=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate: $remarks"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -x "$prefix/bin/$exec_name" ] || fail "Exec=$exec_name is not installed in $prefix/bin"
icons=$(find "$prefix/share/icons/hicolor" -path "*/apps/$icon.png" | wc -l)
[ "$icons" -gt 0 ] || fail "Icon=$icon is not installed in the hicolor theme"
echo "both programs, the desktop entry and $icons icons; no unit"

echo "== DESTDIR=... cmake --install --prefix /opt/qor"
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/qor >"$work/out" 2>&1 ||
  { cat "$work/out"; fail "cmake --install exited with $?"; }
! grep -q "left out" "$work/out" || fail "warned: $(cat "$work/out")"
staged=$work/stage/opt/qor/lib/systemd/system/$unit
[ -f "$staged" ] || fail "no unit in $(dirname "$staged")"
grep -qxF 'ExecStart="/opt/qor/bin/qor-service"' "$staged" || fail "ExecStart: $(grep ExecStart "$staged")"
[ -x "$work/stage/opt/qor/bin/qor-service" ] || fail "qor-service not staged"
echo "the unit, for /opt/qor/bin/qor-service"

echo "install checks passed"

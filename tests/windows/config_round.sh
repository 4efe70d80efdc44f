#!/usr/bin/env bash
# qor-config.exe under Wine on a virtual display, in a Wine prefix of its own (a
# prefix whose desktop began without a display keeps none): driven from a Windows
# program as a user would, then its dialog in a test program's own process.
# Usage: config_round.sh qor-config.exe drive_config.exe config_dialog_tests.exe
set -euo pipefail
if [ "${QOR_ON_DISPLAY:-}" != 1 ]; then
  QOR_ON_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

wine=/usr/lib/wine
export WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qor-wine-config.XXXXXX") WINEDEBUG=-all
trap '$wine/wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
$wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
$wine/wineserver -w

drive=$WINEPREFIX/drive_c
cp "$1" "$drive/qor-config.exe"
cp "$2" "$drive/drive_config.exe"
cp "$3" "$drive/config_dialog_tests.exe"
$wine/wine64 'C:\drive_config.exe' 'C:\qor-config.exe' </dev/null
$wine/wine64 'C:\config_dialog_tests.exe' </dev/null

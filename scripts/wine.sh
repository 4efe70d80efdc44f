#!/usr/bin/env bash
# Runs a Windows program under wine64, in $WINEPREFIX (which scripts/test.sh makes and
# throws away), quietly. The emulator of the Windows build's tests.
export WINEDEBUG=${WINEDEBUG:--all}
exec /usr/lib/wine/wine64 "$@"

#!/usr/bin/env bash
# Runs a Windows program under wine64, in $WINEPREFIX (which scripts/test.sh makes and
# throws away), quietly. The emulator of the Windows build's tests.
# A program that fails says, on standard error, its exit status and how long it ran:
# one that Wine refuses to start (53: its image could not be opened) ends in a few
# milliseconds, often before it has written anything, and a test's output would then
# hold nothing to tell why.
export WINEDEBUG=${WINEDEBUG:--all}
start=$(date +%s%N)
/usr/lib/wine/wine64 "$@" <&0 &
program=$!
trap 'kill -TERM $program 2>/dev/null' TERM INT
wait $program
status=$?
# The trap ends that wait at once; the program's own end gives the status.
if [ $status -gt 128 ] && kill -0 $program 2>/dev/null; then
  wait $program
  status=$?
fi
if [ $status -ne 0 ]; then
  echo "wine.sh: $1 exited with $status after $((($(date +%s%N) - start) / 1000000)) ms" >&2
fi
exit $status

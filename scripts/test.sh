#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test three times: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and a Windows build
# (mingw-w64) whose tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# QOR_JOBS: fewer build and test jobs, on a machine that others share.
jobs=${QOR_JOBS:-$(nproc)}
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

timed() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

windows_suite() {
  ./scripts/windows-deps.sh >/dev/null
  # A Wine prefix of its own, thrown away afterwards. A new prefix goes on setting
  # itself up after wineboot returns; wineserver -w waits for that. The persistent
  # server then keeps the prefix's services up between the test programs.
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qor-wine.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all
  trap 'WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
  /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  # The session's first program starts the prefix's services, which keep its output
  # open; here that is nobody's pipe, rather than one that ctest waits on.
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
  run_suite build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQOR_BENCH=OFF
}

timed "normal build" run_suite build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  timed "sanitizer build" run_suite build-asan -DQOR_SANITIZE=ON -DQOR_BENCH=OFF
timed "windows build" windows_suite

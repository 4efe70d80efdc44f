#!/usr/bin/env bash
# Cross-builds the Windows dependencies into a cache outside the source tree: Jansson
# and SQLite from their Debian source packages, GoogleTest and GoogleMock from the
# googletest package's sources. Prints the prefix folder. Does nothing when that
# folder is complete already.
#
# The sources come through `apt-get source` with a private apt configuration: its
# deb-src entries copy the URIs, suites and components of the machine's deb entries,
# and the machine's own lists stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/qor-windows
prefix=${QOR_WINDOWS_PREFIX:-$cache/prefix}
stamp=$prefix/.complete-jansson-sqlite3-googletest
if [ -e "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

jobs=$(nproc)
toolchain=$root/cmake/mingw-w64.cmake
work=$cache/work
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d" "$prefix"
touch "$work/apt/status"

# Every deb entry of the machine becomes a deb-src entry here, in deb822 form. The
# one-line form of sources.list is read as well.
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" && echo
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -nE 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+)[[:space:]]+(.*)$/Types: deb-src\nURIs: \2\nSuites: \3\nComponents: \4\n/p' "$f"
  done
} > "$work/apt/sources.list.d/machine-src.sources"

apt_private=(
  -o Dir::Etc::SourceList=/dev/null
  -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::State::status=$work/apt/status"
  -o "Dir::Cache=$work/apt/cache"
  -o APT::Sandbox::User=root
)
# A machine entry without sources fails its own update only; the source step below
# says so when one of the two packages is not found.
apt-get "${apt_private[@]}" -q update >"$work/apt.log" 2>&1 || true
(cd "$work" && apt-get "${apt_private[@]}" -q source jansson sqlite3 >>"$work/apt.log" 2>&1) ||
  { cat "$work/apt.log"; exit 1; }

cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQOR_WINDOWS_PREFIX="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")

# Jansson: the static library and its CMake package.
jansson_src=$(find "$work" -maxdepth 1 -type d -name 'jansson-*' | head -n1)
cmake -S "$jansson_src" -B "$work/jansson-build" "${cmake_cross[@]}" \
  -DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF -DJANSSON_WITHOUT_TESTS=ON \
  -DJANSSON_BUILD_SHARED_LIBS=OFF >/dev/null
cmake --build "$work/jansson-build" -j "$jobs" --target install >/dev/null

# SQLite: the amalgamation is generated on the build machine (it needs tclsh and the
# host compiler), then compiled for Windows with the library's defaults.
sqlite_src=$(find "$work" -maxdepth 1 -type d -name 'sqlite3-*' | head -n1)
mkdir -p "$work/sqlite-host"
(cd "$work/sqlite-host" && "$sqlite_src/configure" --disable-tcl >/dev/null &&
  make -j "$jobs" sqlite3.c >/dev/null 2>&1)
x86_64-w64-mingw32-gcc-posix -O2 -c "$work/sqlite-host/sqlite3.c" -o "$work/sqlite3.o"
mkdir -p "$prefix/include" "$prefix/lib"
x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
cp "$work/sqlite-host/sqlite3.h" "$prefix/include/"

# GoogleTest and GoogleMock.
cmake -S /usr/src/googletest -B "$work/googletest-build" "${cmake_cross[@]}" >/dev/null
cmake --build "$work/googletest-build" -j "$jobs" --target install >/dev/null

rm -rf "$work"
touch "$stamp"
echo "$prefix"

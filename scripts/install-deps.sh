#!/usr/bin/env bash
# Installs every Debian package that building, running and testing qor needs.
# Safe to run again: it does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev            # sanitizer and fuzzer runtimes
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libjansson-dev
  libsystemd-dev
  qt6-base-dev fonts-dejavu-core      # qor-config; a font for offscreen rendering
  desktop-file-utils                  # checks qor-config's installed desktop entry
  iproute2 util-linux procps curl     # end-to-end tests: namespaces, processes
  python3                             # a keep-alive client library; reliability checks
  python3-jsonschema python3-yaml     # replies checked against docs/openapi.yaml
  systemd                             # systemd-analyze checks the service's unit
  dpkg-dev file lintian init-system-helpers  # the Debian package: made, checked, installed
  systemd-container                   # systemd-nspawn boots the package's test container
  g++-mingw-w64-x86-64-posix mingw-w64-tools  # the Windows build
  wixl msitools                       # the Windows installer
  tcl                                 # Windows dependencies from Debian sources (with dpkg-dev)
  wine64                              # runs the Windows tests
  xvfb xauth                          # a display for the Windows dialog program's test
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

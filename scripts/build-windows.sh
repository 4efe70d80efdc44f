#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64, and their installer, into
# dist/windows/. Each .exe is linked statically and needs only the DLLs every Windows
# has.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/windows-deps.sh >/dev/null
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQOR_BENCH=OFF
cmake --build build-windows -j "$(nproc)" --target qor-service qor-config qor-msi
msi=$(ls -t build-windows/qor-*-x64.msi | head -n1)  # the one just built
mkdir -p dist/windows
cp build-windows/service/qor-service.exe build-windows/config/qor-config.exe "$msi" dist/windows/
echo "dist/windows/qor-service.exe dist/windows/qor-config.exe dist/windows/$(basename "$msi")"

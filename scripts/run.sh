#!/usr/bin/env bash
# Installs what is needed, builds, and runs qor-service in the foreground on port
# 60080 with a data folder in this working copy (./data). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DQOR_TESTS=OFF -DQOR_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target qor-service
mkdir -p data
echo "qor-service on port 60080, data in $PWD/data (log: data/ServiceLog.txt); Ctrl-C stops it"
STATE_DIRECTORY="$PWD/data" exec ./build/service/qor-service

#!/usr/bin/env bash
# Installs the dependencies, builds the services and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "There is no demo yet: the services are not built so far. The build above succeeded."

#!/usr/bin/env bash
# Installs what is missing, builds HUB_core and runs it in a simulated
# installation (the test sandbox) with its console on this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUB_BUILD_TESTS=OFF -DHUB_BUILD_BENCH=OFF >/dev/null
cmake --build build/release
exec /usr/bin/python3 tests/sandbox/cli.py run --build build/release

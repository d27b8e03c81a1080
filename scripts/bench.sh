#!/usr/bin/env bash
# Builds an optimised HUB_core and runs every benchmark program (bench_*),
# then any load scripts under bench/ (bench/*_load.py, which drive the real
# daemon in the sandbox). Results go to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)"
for b in build/bench/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "=== $(basename "$b")"
    "$b" --benchmark_counters_tabular=true
done
for s in bench/*_load.py; do
    [ -e "$s" ] || continue
    echo "=== $(basename "$s")"
    HUB_BUILD_DIR="$PWD/build/bench" /usr/bin/python3 "$s"
done

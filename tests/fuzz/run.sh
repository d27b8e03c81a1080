#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs the SIP
# toolkit target for the given number of seconds on a copy of its seed corpus.
# Exits non-zero on any finding (crash, sanitizer report, broken invariant).
set -euo pipefail

seconds=${1:?usage: tests/fuzz/run.sh <seconds>}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/fuzz

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHUB_BUILD_FUZZ=ON -DHUB_BUILD_TESTS=ON -DHUB_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target sip_fuzz -j2

# libFuzzer adds what it finds to the first corpus folder: work on a copy.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/tests/fuzz/corpus/sip/*.sip "$corpus"/

"$build"/tests/fuzz/sip_fuzz -max_total_time="$seconds" -max_len=1400 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/sip_fuzz-" "$corpus"

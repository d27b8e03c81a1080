#!/usr/bin/env bash
# Installs what is missing, builds HUB_core from scratch twice (normal, and
# with AddressSanitizer + UndefinedBehaviorSanitizer), runs every unit and
# system test on both builds, the concurrency and system tests under
# ThreadSanitizer and the fuzz targets for a short time, and ends with one
# summary line.
# Exits 0 only when everything passed.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
results="$top/build/results"

bash scripts/install-deps.sh || { echo "summary: 0 passed, 1 failed (installing packages)"; exit 1; }
rm -rf "$results"
mkdir -p "$results"
failed_steps=()

step() { # name, command...
    local name=$1
    shift
    echo
    echo "=== $name"
    if ! "$@"; then
        failed_steps+=("$name")
        return 1
    fi
}

build() { # dir, cmake options...
    local dir=$1
    shift
    rm -rf "$dir"
    cmake -S . -B "$dir" -G Ninja -DHUB_WERROR=ON "$@" >/dev/null && cmake --build "$dir" -j"$(nproc)"
}

unit() { # dir, junit name, ctest options...
    local dir=$1 name=$2
    shift 2
    (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600 --output-junit "$results/$name.xml" "$@")
}

system() { # dir, junit name, pytest options...
    # Sandboxes are independent and the tests mostly wait on the daemon, so
    # they run four at a time; each test is bounded.
    local dir=$1 name=$2
    shift 2
    HUB_BUILD_DIR="$top/$dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 4 --timeout 300 \
        tests/system --junitxml="$results/$name.xml" "$@"
    local rc=$?
    [ $rc -eq 5 ] && return 0 # no system test collected
    return $rc
}

# Libraries stay in their layers: a lower one never includes an upper one.
step "layer check" /usr/bin/python3 scripts/check-layers.py
# Every program the scripts and tests start comes from a package in deps/.
step "deps check" /usr/bin/python3 scripts/check-deps.py

if step "build (normal)" build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
    step "unit tests (normal)" unit build/release unit-normal
    step "system tests (normal)" system build/release system-normal
fi
if step "build (address+undefined sanitizers)" build build/asan -DCMAKE_BUILD_TYPE=Debug \
    -DHUB_SANITIZE=address,undefined -DHUB_BUILD_BENCH=OFF; then
    step "unit tests (sanitizers)" unit build/asan unit-asan
    # The test peers' own tests do not exercise the daemon: once is enough.
    step "system tests (sanitizers)" system build/asan system-asan -m "not peers"
fi
if step "build (thread sanitizer)" build build/tsan -DCMAKE_BUILD_TYPE=Debug -DHUB_SANITIZE=thread \
    -DHUB_BUILD_BENCH=OFF; then
    step "concurrency tests (thread sanitizer)" unit build/tsan unit-tsan -R Concurrency --no-tests=ignore
    # The daemon's threads meet in every system test; run them once more
    # with the race detector.
    step "system tests (thread sanitizer)" system build/tsan system-tsan -m "not peers"
fi
if [ -x tests/fuzz/run.sh ]; then
    step "fuzzing (60 s per target)" bash tests/fuzz/run.sh 60
fi

/usr/bin/python3 scripts/summary.py "$results" "${failed_steps[@]}"

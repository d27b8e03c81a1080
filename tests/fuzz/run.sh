#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each target
# (SIP toolkit, push phone-lookup replies, RTSP relay, update readers, CMS
# command parsers, IoT manager frames and queue texts, P2P wire protocol) for
# the given number of seconds on a copy of its seed corpus.
# Exits non-zero on any finding (crash, sanitizer report, broken invariant).
set -euo pipefail

seconds=${1:?usage: tests/fuzz/run.sh <seconds>}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/fuzz

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHUB_BUILD_FUZZ=ON -DHUB_BUILD_TESTS=ON -DHUB_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target sip_fuzz push_reply_fuzz rtsp_fuzz update_fuzz cms_fuzz iotm_fuzz p2psvc_fuzz recording_fuzz -j2

run_target() { # target, corpus folder, max input length, extra options...
    local target=$1 seeds=$2 max_len=$3
    shift 3
    # libFuzzer adds what it finds to the first corpus folder: work on a copy.
    local corpus
    corpus=$(mktemp -d)
    cp "$seeds"/* "$corpus"/
    # The parsers' own diagnostics (standard output) are silenced: at tens of
    # thousands of inputs a second they would fill the log; libFuzzer reports
    # on standard error.
    "$build"/tests/fuzz/"$target" -close_fd_mask=1 -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/$target-" "$@" "$corpus"
    local rc=$?
    rm -rf "$corpus"
    return $rc
}

run_target sip_fuzz "$root"/tests/fuzz/corpus/sip 1400
run_target push_reply_fuzz "$root"/tests/fuzz/corpus/push_reply 4096
run_target rtsp_fuzz "$root"/tests/fuzz/corpus/rtsp 20000
# Update readers: list, REST reply, trailer, gzip and ZIP expansion.
run_target update_fuzz "$root"/tests/fuzz/corpus/update 65536
# CMS command parsers.
run_target cms_fuzz "$root"/tests/fuzz/corpus/cms 1600
# IoT manager frames and the I/O process's and IoT manager's queue texts.
run_target iotm_fuzz "$root"/tests/fuzz/corpus/iotm 9000
# P2P wire protocol: frames, login proofs and the relay's device registry.
run_target p2psvc_fuzz "$root"/tests/fuzz/corpus/p2psvc 4096
# Recording converter: recorded camera RTP to H.264.
run_target recording_fuzz "$root"/tests/fuzz/corpus/recording 20000

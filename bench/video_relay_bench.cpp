// The per-packet cost of the video path without the sockets: the loop's copy
// into the video ring, the worker's copy out, and fitting packets to the P2P
// layer (renumbering, FU-A split), for full-size LAN video packets.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "p2p/video_relay.h"
#include "p2p/video_ring.h"
#include "p2p/video_rtp.h"

namespace {

MediaRecord video_packet(int len)
{
    MediaRecord rec;
    for (int i = 0; i < len; ++i)
        rec.packet()[i] = static_cast<uint8_t>(i);
    rec.packet()[0] = 0x80;
    rec.packet()[1] = 96;
    rec.packet()[12] = 0x7C;
    rec.packet()[13] = 0x05;
    return rec;
}

void BM_VideoRingPushPop(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    MediaRecord in = video_packet(len);
    MediaRecord out;
    for (auto _ : state) {
        push_RecordVDataQ(1, static_cast<uint16_t>(len), &in, 99);
        RecordV_sem.acquire();
        int sid = 0;
        benchmark::DoNotOptimize(pop_RecordVDataQ(&sid, &out));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_VideoRingPushPop)->Arg(1200)->Arg(1536);

void BM_VideoPackageSend(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    const MediaRecord original = video_packet(len);
    MediaRecord work;
    int64_t bytes = 0;
    for (auto _ : state) {
        work = original; // the split rewrites the packet in place
        bytes += video_rtp::package_send(1, work.packet(), len, 0, [](int, const uint8_t *p, int n) {
            benchmark::DoNotOptimize(p);
            return n;
        });
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_VideoPackageSend)->Arg(1200)->Arg(1536);

} // namespace

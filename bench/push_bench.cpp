// The push ring: what a producer pays per entry, and what a burst of 1,000
// requests against a slow reader costs the producers (held time, entries
// dropped).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "push/push_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_RingPushPop(benchmark::State &state)
{
    auto ring = std::make_unique<PushRing>();
    const std::string text = "ID='GW42_1' or ID='GW42_2' or ID='GW42_3'";
    char buf[PushRing::kSize];
    uint16_t code = 0;
    for (auto _ : state) {
        ring->push(static_cast<int>(text.size()), 0xFFFE, text.data(), 0, 1);
        benchmark::DoNotOptimize(ring->pop(&code, buf, sizeof buf));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPushPop);

// 1,000 requests from four producers while the reader takes one entry every
// 20 ms: the dispatcher's 1 s pace and the writers' 1 s bound in 100 ms steps,
// scaled down fifty times (20 ms bound, 2 ms steps). Counters: the longest a
// producer was held (the bound is 20 ms), and how many entries were dropped.
void BM_BurstAgainstPacedReader(benchmark::State &state)
{
    for (auto _ : state) {
        auto ring = std::make_unique<PushRing>();
        pthread_mutex_t writers = PTHREAD_MUTEX_INITIALIZER;
        std::atomic<bool> done{false};
        std::atomic<long> max_held_us{0};
        std::atomic<int> dropped{0};
        std::thread reader([&] {
            char buf[PushRing::kSize];
            uint16_t code = 0;
            while (!done || ring->used() > 0) {
                ring->pop(&code, buf, sizeof buf);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::thread producers[4];
        for (int p = 0; p < 4; ++p) {
            producers[p] = std::thread([&, p] {
                for (int i = 0; i < 250; ++i) {
                    char text[48];
                    const int len = snprintf(text, sizeof text, "subject %d of producer %d", i, p);
                    const auto t0 = Clock::now();
                    if (push_ring_write(*ring, &writers, len, 0xFFFD, text, 20, 2) < 0)
                        ++dropped;
                    const long held =
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                    long prev = max_held_us.load();
                    while (held > prev && !max_held_us.compare_exchange_weak(prev, held)) {
                    }
                }
            });
        }
        for (auto &t : producers)
            t.join();
        done = true;
        reader.join();
        state.counters["max_held_ms"] = static_cast<double>(max_held_us.load()) / 1000.0;
        state.counters["dropped"] = dropped.load();
    }
}
BENCHMARK(BM_BurstAgainstPacedReader)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The loudness change of one 20 ms G.711 packet (160 bytes), as the audio relay
// does it for every packet in both directions: the per-gain code map against
// the decode -> amplify -> encode path it replaces.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "p2p/g711.h"

namespace {

constexpr int PAYLOAD = 160;

std::array<uint8_t, PAYLOAD> speech_like_payload()
{
    std::array<uint8_t, PAYLOAD> p;
    uint32_t x = 12345;
    for (auto &b : p) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return p;
}

void BM_GainMapPerPacket(benchmark::State &state)
{
    auto payload = speech_like_payload();
    for (auto _ : state) {
        ulaw_apply_gain(payload.data(), PAYLOAD, 768);
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(state.iterations() * PAYLOAD);
}
BENCHMARK(BM_GainMapPerPacket);

// The LAN side alternates between an Android and an iOS app's gain.
void BM_GainMapTwoGainsAlternating(benchmark::State &state)
{
    auto payload = speech_like_payload();
    int gain = 768;
    for (auto _ : state) {
        ulaw_apply_gain(payload.data(), PAYLOAD, gain);
        gain = gain == 768 ? 512 : 768;
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(state.iterations() * PAYLOAD);
}
BENCHMARK(BM_GainMapTwoGainsAlternating);

void BM_DecodeAmplifyEncodePerPacket(benchmark::State &state)
{
    auto payload = speech_like_payload();
    std::array<int16_t, PAYLOAD> pcm;
    for (auto _ : state) {
        g711_ulaw_decode(payload.data(), PAYLOAD, pcm.data());
        AmplifyPCMData(pcm.data(), 2 * PAYLOAD, 768);
        g711_ulaw_encode(pcm.data(), 2 * PAYLOAD, payload.data());
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(state.iterations() * PAYLOAD);
}
BENCHMARK(BM_DecodeAmplifyEncodePerPacket);

} // namespace

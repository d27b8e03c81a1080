// G.711 mu-law transcoding and loudness change for the call audio relay (loop
// thread for LAN -> app, one reader thread per call for app -> LAN).
//
// The relay never needs the PCM itself: every mu-law code maps to exactly one
// code after decode, gain and encode, so per gain a 256-byte map does the whole
// job at one lookup per byte. The maps are built from the reference functions
// below, which keeps them bit-exact by construction.
#include "p2p/g711.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr int ULAW_BIAS = 33;   // added to the 14-bit magnitude before the segment search
constexpr int ULAW_CLIP = 8159; // largest 14-bit magnitude that is still coded exactly

// Decoded value of every code: the code is sent inverted; 3 segment bits, 4
// mantissa bits and the sign (set = positive). The level is the middle of the
// code's interval, ((2 * mantissa + 33) << segment) - 33, in 14-bit units.
constexpr std::array<int16_t, 256> make_decode_table()
{
    std::array<int16_t, 256> t{};
    for (int code = 0; code < 256; ++code) {
        const int u = ~code & 0xFF;
        const int seg = (u >> 4) & 0x07;
        const int magnitude = (((((u & 0x0F) << 1) + ULAW_BIAS) << seg) - ULAW_BIAS) << 2;
        t[code] = static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
    }
    return t;
}

constexpr std::array<int16_t, 256> ulaw_decode_table = make_decode_table();

uint8_t ulaw_encode_sample(int16_t sample)
{
    int value = sample >> 2; // 14-bit range
    int mask = 0xFF;         // positive codes carry the sign bit after inversion
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    value = std::min(value, ULAW_CLIP) + ULAW_BIAS;
    // Segment s holds magnitudes up to (64 << s) - 1; 8192 falls past segment 7.
    const int seg = std::bit_width(static_cast<unsigned>(value >> 6));
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    const int code = (seg << 4) | ((value >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

// Maps for the gains a thread has used lately. The loop thread meets at most
// two gains at a time (Android and iOS apps), an audio reader one; a few
// entries per thread, replaced in turn, cover a run even when the settings
// change. Being per thread, they need no lock and can be replaced safely.
constexpr int GAIN_MAP_SLOTS = 4;

struct GainMapCache {
    int gains[GAIN_MAP_SLOTS];
    UlawGainMap maps[GAIN_MAP_SLOTS];
    int filled;
    int next;
};

thread_local GainMapCache gain_map_cache; // zero-initialised, no constructor

const uint8_t *thread_gain_map(int gain)
{
    GainMapCache &cache = gain_map_cache;
    for (int i = 0; i < cache.filled; ++i) {
        if (cache.gains[i] == gain)
            return cache.maps[i];
    }
    const int slot = cache.next;
    cache.next = (slot + 1) % GAIN_MAP_SLOTS;
    cache.filled = std::max(cache.filled, slot + 1);
    cache.gains[slot] = gain;
    build_ulaw_gain_map(gain, cache.maps[slot]);
    return cache.maps[slot];
}

} // namespace

int g711_ulaw_decode(const uint8_t *in, int n, int16_t *out)
{
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; ++i)
        out[i] = ulaw_decode_table[in[i]];
    return 2 * n;
}

int g711_ulaw_encode(const int16_t *in, int nbytes, uint8_t *out)
{
    const int samples = nbytes > 0 ? nbytes / 2 : 0;
    for (int i = 0; i < samples; ++i)
        out[i] = ulaw_encode_sample(in[i]);
    return samples;
}

int AmplifyPCMData(int16_t *pcm, int nbytes, int gain)
{
    const int samples = nbytes > 0 ? nbytes / 2 : 0;
    for (int i = 0; i < samples; ++i) {
        // 64-bit product: the gain is an int here, not only the 16-bit setting.
        const int64_t scaled = (static_cast<int64_t>(gain) * pcm[i] + 256) >> 9;
        pcm[i] = static_cast<int16_t>(std::clamp<int64_t>(scaled, INT16_MIN, INT16_MAX));
    }
    return 0;
}

void build_ulaw_gain_map(int gain, UlawGainMap &map)
{
    std::array<uint8_t, 256> codes;
    for (int c = 0; c < 256; ++c)
        codes[c] = static_cast<uint8_t>(c);
    std::array<int16_t, 256> pcm;
    g711_ulaw_decode(codes.data(), 256, pcm.data());
    AmplifyPCMData(pcm.data(), 512, gain);
    g711_ulaw_encode(pcm.data(), 512, map);
}

void ulaw_apply_gain(uint8_t *codes, int n, int gain)
{
    if (n <= 0)
        return;
    const uint8_t *map = thread_gain_map(gain);
    // Eight codes per load and store: with one byte store per lookup the CPU
    // cannot always tell the next lookup from the store before it, and the
    // packet ran at half speed for some buffer addresses.
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t in;
        std::memcpy(&in, codes + i, sizeof in);
        uint64_t out = 0;
        for (int k = 0; k < 8; ++k)
            out |= static_cast<uint64_t>(map[(in >> (8 * k)) & 0xFF]) << (8 * k);
        std::memcpy(codes + i, &out, sizeof out);
    }
    for (; i < n; ++i)
        codes[i] = map[codes[i]];
}

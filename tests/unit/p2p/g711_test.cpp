// G.711 mu-law against levels worked out from the G.711 mu-law tables (14-bit
// units, times 4 for 16-bit PCM), the gain rule, and the per-gain code maps
// against the decode -> amplify -> encode path for every gain and code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "p2p/g711.h"

namespace {

// g711_ulaw_encode takes the PCM length in bytes, not samples, so 2 encodes exactly one sample
// into out.
uint8_t encode_one(int16_t s)
{
    uint8_t out = 0;
    g711_ulaw_encode(&s, 2, &out);
    return out;
}

int16_t decode_one(uint8_t c)
{
    int16_t out = 0;
    g711_ulaw_decode(&c, 1, &out);
    return out;
}

} // namespace

// Codes are the bitwise inverse of sign, segment and step: 0xFF is the smallest positive level and
// 0x80 the largest, so 0x80 gives 8031 * 4 = 32124, while 0x7F, the negative zero, also decodes to
// 0.
TEST(G711, DecodesToTheMiddleOfEachInterval)
{
    struct Case {
        uint8_t code;
        int level14; // 14-bit output level
    };
    const Case cases[] = {
        {0xFF, 0},   {0xFE, 2},    {0xF0, 30},    {0xEF, 33},    {0xE0, 93},   {0xDF, 99},
        {0xBF, 495}, {0xAF, 1023}, {0x8F, 4191},  {0x8E, 4447},  {0x80, 8031}, {0x7F, 0},
        {0x7E, -2},  {0x6F, -33},  {0x0F, -4191}, {0x00, -8031},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode_one(c.code), c.level14 * 4) << "code " << int(c.code);
}

TEST(G711, EncodesAtTheDecisionLevels)
{
    // Magnitudes in 14-bit units around decision levels of the tables; the
    // negative side uses the same magnitudes with the sign bit clear.
    struct Case {
        int magnitude14;
        uint8_t code;
    };
    // Neighbouring magnitudes share a code up to each decision level: 1 and 2 both give 0xFE and 3
    // moves to 0xFD, while 4063 through 4318 all give 0x8F.
    const Case cases[] = {
        {0, 0xFF},  {1, 0xFE},    {2, 0xFE},    {3, 0xFD},    {30, 0xF0},   {31, 0xEF},   {34, 0xEF},
        {35, 0xEE}, {4062, 0x90}, {4063, 0x8F}, {4318, 0x8F}, {4319, 0x8E}, {8158, 0x80}, {8159, 0x80},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode_one(static_cast<int16_t>(c.magnitude14 * 4)), c.code) << "+" << c.magnitude14;
        // Zero is skipped on the negative side because -0 is the same int16 0 and encodes to 0xFF,
        // not 0x7F.
        if (c.magnitude14 != 0) {
            EXPECT_EQ(encode_one(static_cast<int16_t>(-c.magnitude14 * 4)), c.code & 0x7F)
                << "-" << c.magnitude14;
        }
    }
    // Beyond 8159 the magnitude is clipped to the loudest code.
    EXPECT_EQ(encode_one(32767), 0x80);
    EXPECT_EQ(encode_one(-32768), 0x00);
}

TEST(G711, EveryCodeSurvivesARoundTrip)
{
    for (int c = 0; c < 256; ++c) {
        // Only 0x7F changes: it decodes to 0, and 0 encodes as 0xFF; the other 255 codes map back
        // to themselves.
        const uint8_t expected = c == 0x7F ? 0xFF : static_cast<uint8_t>(c); // -0 comes back as +0
        EXPECT_EQ(encode_one(decode_one(static_cast<uint8_t>(c))), expected) << c;
    }
}

TEST(G711, CountsAndEmptyInput)
{
    std::array<uint8_t, 4> codes{0xFF, 0x80, 0x00, 0x7E};
    std::array<int16_t, 4> pcm{};
    // Decode returns the bytes of PCM it wrote, here 4 codes times 2 = 8; zero or negative counts
    // write nothing and return 0.
    EXPECT_EQ(g711_ulaw_decode(codes.data(), 4, pcm.data()), 8);
    EXPECT_EQ(g711_ulaw_decode(codes.data(), 0, pcm.data()), 0);
    EXPECT_EQ(g711_ulaw_decode(codes.data(), -12, pcm.data()), 0);
    // Encode counts whole samples from a byte length, so 7 bytes give 3 codes and the odd byte is
    // ignored.
    EXPECT_EQ(g711_ulaw_encode(pcm.data(), 7, codes.data()), 3);
    EXPECT_EQ(g711_ulaw_encode(pcm.data(), -4, codes.data()), 0);
}

// Gain is in 1/512 units: 512 keeps a sample and 1024 doubles it, and results round and clip to
// int16, so 3 * 128 / 512 = 0.75 gives 1 and -2 * 128 / 512 = -0.5 gives 0.
TEST(G711, GainScalesRoundsAndClips)
{
    struct Case {
        int gain;
        int16_t in;
        int16_t out;
    };
    const Case cases[] = {
        {512, 20000, 20000},   {512, -32768, -32768},  {512, -1, -1},     {512, 32767, 32767},
        {1024, 20000, 32767},  {1024, -20000, -32768}, {1024, 100, 200},  {128, -3, -1},
        {128, 3, 1},           {128, -2, 0},           {768, 1000, 1500}, {0, 12345, 0},
        {-512, -32768, 32767}, {-512, 1000, -1000},    {32767, 2, 128},   {-32768, 32767, -32768},
    };
    for (const Case &c : cases) {
        int16_t s = c.in;
        EXPECT_EQ(AmplifyPCMData(&s, 2, c.gain), 0);
        EXPECT_EQ(s, c.out) << c.gain << " * " << c.in;
    }
}

// For each of the 65536 gains, the table lookup of ulaw_apply_gain must give the same code as
// decoding every code, amplifying the PCM and encoding it again.
TEST(G711, GainMapsMatchTheReferencePathForEveryGain)
{
    std::array<uint8_t, 256> all_codes;
    for (int c = 0; c < 256; ++c)
        all_codes[c] = static_cast<uint8_t>(c);
    std::array<int16_t, 256> pcm;
    g711_ulaw_decode(all_codes.data(), 256, pcm.data());

    // Every gain the 16-bit settings can hold.
    for (int gain = INT16_MIN; gain <= INT16_MAX; ++gain) {
        std::array<int16_t, 256> scaled = pcm;
        AmplifyPCMData(scaled.data(), 512, gain);
        std::array<uint8_t, 256> expected;
        g711_ulaw_encode(scaled.data(), 512, expected.data());

        std::array<uint8_t, 256> got = all_codes;
        ulaw_apply_gain(got.data(), 256, gain);
        ASSERT_EQ(got, expected) << "gain " << gain;
    }
}

TEST(G711, UnityGainKeepsEveryCodeAndEmptyInputIsLeftAlone)
{
    UlawGainMap unity;
    // At unity gain the map is the round trip, so every code maps to itself except 0x7F, which
    // becomes 0xFF.
    build_ulaw_gain_map(512, unity);
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(unity[c], c == 0x7F ? 0xFF : c) << c;

    std::vector<uint8_t> payload{0x12, 0x80, 0xFF};
    ulaw_apply_gain(payload.data(), 0, 1024);
    ulaw_apply_gain(payload.data(), -3, 1024);
    EXPECT_EQ(payload, (std::vector<uint8_t>{0x12, 0x80, 0xFF}));
}

TEST(G711, GainPathForAnyLengthAndAlignment)
{
    std::array<uint8_t, 64> base;
    for (int i = 0; i < 64; ++i)
        base[i] = static_cast<uint8_t>(i * 41 + 7);
    UlawGainMap map;
    build_ulaw_gain_map(1500, map);
    // Eight start offsets and lengths 1 to 40 cover every alignment and tail size; want changes
    // only bytes inside the range, so the bytes around it must stay as they were.
    for (int offset = 0; offset < 8; ++offset) {
        for (int n = 1; n <= 40; ++n) {
            std::array<uint8_t, 64> got = base;
            ulaw_apply_gain(got.data() + offset, n, 1500);
            std::array<uint8_t, 64> want = base;
            for (int i = offset; i < offset + n; ++i)
                want[i] = map[want[i]];
            ASSERT_EQ(got, want) << "offset " << offset << " length " << n;
        }
    }
}

TEST(G711, AlternatingGainsOnOneThreadKeepTheirMaps)
{
    // The loop thread switches between the Android and the iOS gain from one
    // packet to the next, with more gains than cache entries in between.
    const int gains[] = {768, 512, 768, 100, 2000, -7, 768, 3000, 512, 768};
    // Six distinct gains recur across ten slots and three rounds, so each gain comes back after
    // others were used, and each result must still match a freshly built map.
    for (int round = 0; round < 3; ++round) {
        for (int gain : gains) {
            std::array<uint8_t, 256> got;
            for (int c = 0; c < 256; ++c)
                got[c] = static_cast<uint8_t>(c);
            ulaw_apply_gain(got.data(), 256, gain);
            UlawGainMap want;
            build_ulaw_gain_map(gain, want);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), want)) << gain;
        }
    }
}

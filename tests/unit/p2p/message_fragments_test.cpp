// Fragmented app messages: an app-side reassembler rebuilds each message from
// the fragments and checks the header, the CRC and the zlib stream.
#include "p2p/message_fragments.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <zlib.h>

#include "core/text_utils.h"
#include "fragment_reassembler.h"

namespace {

using fragtest::random_bytes;
using fragtest::reassemble;

// Cuts a payload into fragments exactly as encode_frament puts them on the wire.
std::vector<std::vector<std::uint8_t>> cut(const std::vector<std::uint8_t> &payload, std::uint16_t id)
{
    // Each fragment is a header (message id, this fragment's payload length, the total count and
    // its own index) followed by up to FRAGMENT_PAYLOAD_MAX payload bytes, the last taking the
    // remainder; per the count tests, a 1377-byte payload gives fragments of 1376 and 1 byte.
    std::vector<std::vector<std::uint8_t>> frags;
    const auto total = static_cast<std::uint8_t>(fragment_count(payload.size()));
    for (std::size_t off = 0, i = 0; off < payload.size(); off += FRAGMENT_PAYLOAD_MAX, ++i) {
        const std::size_t n = std::min(FRAGMENT_PAYLOAD_MAX, payload.size() - off);
        std::vector<std::uint8_t> f(FRAGMENT_HEADER_SIZE + n);
        put_fragment_header(f.data(), id, static_cast<std::uint16_t>(n), total, static_cast<std::uint8_t>(i));
        std::copy_n(payload.begin() + off, n, f.begin() + FRAGMENT_HEADER_SIZE);
        frags.push_back(std::move(f));
    }
    return frags;
}

// A JSON-like text that compresses roughly as a RezoZOZ reply does.
std::string reply_text(std::size_t n)
{
    // Appends records until the text reaches at least n bytes, then truncates to exactly n; the
    // varying numbers keep the text from being one record repeated, so it compresses like real
    // replies rather than to almost nothing.
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "{\"Ident\":\"" + std::to_string(i * 7919 % 100003) + "\",\"Code\":\"A" + std::to_string(i) +
             "\"},";
    s.resize(n);
    return s;
}

// Each case is encoded, cut with message id 0xBEEF and rebuilt by the app-side reassembler, which
// must return the original text.
TEST(MessageFragments, RoundTripsThroughAnAppReassembler)
{
    const struct {
        const char *name;
        std::string text;
        // 0 leaves the count unchecked, for the large cases whose compressed size is not fixed.
        std::size_t fragments; // 0: whatever it takes
    } cases[] = {
        {"one byte", "x", 1},
        {"empty", "", 1},
        {"exactly one fragment", fragtest::text_with_payload_size(1376), 1},
        {"one fragment and one byte", fragtest::text_with_payload_size(1377), 2},
        {"200 KiB reply", reply_text(200 * 1024), 0},
        {"200 KiB that does not compress", random_bytes(200 * 1024, 7), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> payload;
        // Even the empty text gives a non-empty payload, the zlib stream plus two CRC bytes, so it
        // still makes one fragment.
        ASSERT_EQ(Z_OK, build_fragment_payload(c.text, payload));
        const auto frags = cut(payload, 0xBEEF);
        EXPECT_EQ(fragment_count(payload.size()), frags.size());
        if (c.fragments != 0) {
            EXPECT_EQ(c.fragments, frags.size());
        }
        // Only the last fragment needs checking, since cut makes every earlier one exactly header
        // plus FRAGMENT_PAYLOAD_MAX.
        EXPECT_LE(frags.back().size(), FRAGMENT_HEADER_SIZE + FRAGMENT_PAYLOAD_MAX);
        EXPECT_EQ(c.text, reassemble(frags));
    }
}

// The count is the payload size divided by 1376, rounded up: 255 full fragments hold 350880 bytes,
// and one byte more needs a 256th.
TEST(MessageFragments, CountsFragmentsAtTheBoundaries)
{
    EXPECT_EQ(1u, fragment_count(1));
    EXPECT_EQ(1u, fragment_count(1376));
    EXPECT_EQ(2u, fragment_count(1377));
    EXPECT_EQ(255u, fragment_count(255 * 1376));
    EXPECT_EQ(256u, fragment_count(255 * 1376 + 1));
}

// The payload must be exactly what zlib's compress() produces for the text, then a CRC16 of that
// compressed stream (not of the text), high byte first, so its size is n + 2.
TEST(MessageFragments, PayloadIsTheZlibStreamAndItsCrcHighByteFirst)
{
    std::vector<std::uint8_t> payload;
    ASSERT_EQ(Z_OK, build_fragment_payload("123456789", payload));
    std::vector<std::uint8_t> stream(64);
    uLongf n = stream.size();
    ASSERT_EQ(Z_OK, compress(stream.data(), &n, reinterpret_cast<const Bytef *>("123456789"), 9));
    ASSERT_EQ(n + 2, payload.size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + n, payload.begin()));
    const std::uint16_t crc = calc_crc16(stream.data(), static_cast<int>(n));
    EXPECT_EQ(crc >> 8, payload[n]);
    EXPECT_EQ(crc & 0xFF, payload[n + 1]);
}

// The message id 0x1234 and length 0x0560 are written low byte first, then the total 3 and index
// 2, then two bytes that do not depend on the arguments.
TEST(MessageFragments, HeaderIsLittleEndianWithConstantTail)
{
    std::uint8_t h[8];
    put_fragment_header(h, 0x1234, 0x0560, 3, 2);
    const std::uint8_t want[8] = {0x34, 0x12, 0x60, 0x05, 3, 2, 1, 0x32};
    EXPECT_TRUE(std::equal(h, h + 8, want));
}

// Layout checked: the address at offset 0 and again at 33, the message id low byte at 24, a
// big-endian length of text size plus 27 at 26 (7 bytes of text give 0 and 34), five flag bytes at
// 28, the text at 57, and a big-endian CRC16 over 25 + text bytes from offset 32 at the end.
TEST(MessageFragments, MqttCopyFrameForOneSessionAndForAll)
{
    const std::string text = "{\"a\":1}";
    const auto one = build_mqtt_copy(false, "0000000A_1", 0xA1B2, text);
    ASSERT_EQ(text.size() + MQTT_COPY_OVERHEAD, one.size());
    EXPECT_STREQ("KX700_1_0000000A_1", reinterpret_cast<const char *>(one.data()));
    EXPECT_STREQ("KX700_1_0000000A_1", reinterpret_cast<const char *>(one.data() + 33));
    EXPECT_EQ(0xB2, one[24]);
    EXPECT_EQ(0xA1, one[25]);
    EXPECT_EQ((text.size() + 27) >> 8, one[26]);
    EXPECT_EQ((text.size() + 27) & 0xFF, one[27]);
    const std::uint8_t flags[5] = {0, 0, 1, 1, 1};
    EXPECT_TRUE(std::equal(flags, flags + 5, one.begin() + 28));
    EXPECT_EQ(text, std::string(one.begin() + 57, one.begin() + 57 + text.size()));
    const std::uint16_t crc = calc_crc16(one.data() + 32, static_cast<int>(25 + text.size()));
    EXPECT_EQ(crc >> 8, one[one.size() - 2]);
    EXPECT_EQ(crc & 0xFF, one[one.size() - 1]);

    // With the all-sessions flag the given id is ignored: the 24-byte field holds a two-letter
    // marker and zeros.
    const auto all = build_mqtt_copy(true, "ignored", 1, text);
    EXPECT_STREQ("KX", reinterpret_cast<const char *>(all.data()));
    EXPECT_TRUE(std::all_of(all.begin() + 2, all.begin() + 24, [](auto b) { return b == 0; }));
}

TEST(MessageFragments, MqttAddressIsCutToItsField)
{
    // A fixed prefix plus 31 characters overflows the 24-byte field, so the address is cut to 23
    // characters and its terminator, leaving byte 24 for the message id.
    const auto f = build_mqtt_copy(false, std::string(31, 'D'), 1, "x");
    // 23 characters and the terminator: the id is cut, the message id behind it is intact.
    EXPECT_EQ(23u, strnlen(reinterpret_cast<const char *>(f.data()), 24));
    EXPECT_EQ(1, f[24]);
    EXPECT_EQ(23u, strnlen(reinterpret_cast<const char *>(f.data() + 33), 24));
}

} // namespace

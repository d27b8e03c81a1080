// Fragmented app messages: an app-side reassembler rebuilds each message from
// the fragments and checks the header, the CRC and the zlib stream.
#include "p2p/message_fragments.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <zlib.h>

#include "core/text_utils.h"

namespace {

// Cuts a payload into fragments exactly as encode_frament puts them on the wire.
std::vector<std::vector<std::uint8_t>> cut(const std::vector<std::uint8_t> &payload, std::uint16_t id)
{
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

// What an app does with the fragments of one message.
std::string reassemble(const std::vector<std::vector<std::uint8_t>> &frags)
{
    std::vector<std::uint8_t> all;
    const std::uint16_t id = frags.at(0)[0] | frags[0][1] << 8;
    for (std::size_t i = 0; i < frags.size(); ++i) {
        const auto &f = frags[i];
        EXPECT_EQ(id, f[0] | f[1] << 8);
        const std::size_t n = f[2] | f[3] << 8;
        EXPECT_EQ(n, f.size() - FRAGMENT_HEADER_SIZE);
        EXPECT_EQ(frags.size(), f[4]);
        EXPECT_EQ(i, f[5]);
        EXPECT_EQ(1, f[6]);
        EXPECT_EQ('2', f[7]);
        if (i + 1 < frags.size()) {
            EXPECT_EQ(FRAGMENT_PAYLOAD_MAX, n);
        }
        all.insert(all.end(), f.begin() + FRAGMENT_HEADER_SIZE, f.end());
    }
    const std::size_t clen = all.size() - 2;
    const std::uint16_t crc = calc_crc16(all.data(), static_cast<int>(clen));
    EXPECT_EQ(crc >> 8, all[clen]);
    EXPECT_EQ(crc & 0xFF, all[clen + 1]);
    std::string text(1 << 20, '\0');
    uLongf size = text.size();
    EXPECT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef *>(text.data()), &size, all.data(), clen));
    text.resize(size);
    return text;
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

// A JSON-like text that compresses roughly as a RezoZOZ reply does.
std::string reply_text(std::size_t n)
{
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "{\"Ident\":\"" + std::to_string(i * 7919 % 100003) + "\",\"Code\":\"A" + std::to_string(i) +
             "\"},";
    s.resize(n);
    return s;
}

TEST(MessageFragments, RoundTripsThroughAnAppReassembler)
{
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"one byte", "x"},
        {"empty", ""},
        {"200 KiB reply", reply_text(200 * 1024)},
        {"200 KiB that does not compress", random_bytes(200 * 1024, 7)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> payload;
        ASSERT_EQ(Z_OK, build_fragment_payload(c.text, payload));
        const auto frags = cut(payload, 0xBEEF);
        EXPECT_EQ(fragment_count(payload.size()), frags.size());
        EXPECT_EQ(c.text, reassemble(frags));
    }
}

TEST(MessageFragments, CountsFragmentsAtTheBoundaries)
{
    EXPECT_EQ(1u, fragment_count(1));
    EXPECT_EQ(1u, fragment_count(1376));
    EXPECT_EQ(2u, fragment_count(1377));
    EXPECT_EQ(255u, fragment_count(255 * 1376));
    EXPECT_EQ(256u, fragment_count(255 * 1376 + 1));
}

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

TEST(MessageFragments, HeaderIsLittleEndianWithConstantTail)
{
    std::uint8_t h[8];
    put_fragment_header(h, 0x1234, 0x0560, 3, 2);
    const std::uint8_t want[8] = {0x34, 0x12, 0x60, 0x05, 3, 2, 1, 0x32};
    EXPECT_TRUE(std::equal(h, h + 8, want));
}

TEST(MessageFragments, MqttCopyFrameForOneSessionAndForAll)
{
    const std::string text = "{\"a\":1}";
    const auto one = build_mqtt_copy("0000000A_1", 0xA1B2, text);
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

    const auto all = build_mqtt_copy("", 1, text);
    EXPECT_STREQ("KX", reinterpret_cast<const char *>(all.data()));
    EXPECT_TRUE(std::all_of(all.begin() + 2, all.begin() + 24, [](auto b) { return b == 0; }));
}

TEST(MessageFragments, MqttAddressIsCutToItsField)
{
    const auto f = build_mqtt_copy(std::string(31, 'D'), 1, "x");
    // 23 characters and the terminator: the id is cut, the message id behind it is intact.
    EXPECT_EQ(23u, strnlen(reinterpret_cast<const char *>(f.data()), 24));
    EXPECT_EQ(1, f[24]);
    EXPECT_EQ(23u, strnlen(reinterpret_cast<const char *>(f.data() + 33), 24));
}

} // namespace

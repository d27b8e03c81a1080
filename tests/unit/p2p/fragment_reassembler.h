// The app's side of fragmented messages, for the tests: checks every fragment
// header and the CRC, and inflates the message again.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "core/text_utils.h"
#include "p2p/message_fragments.h"

namespace fragtest {

using Fragment = std::vector<std::uint8_t>;

/// Puts one message together from its fragments, in order; checks each header
/// (same id, lengths, count, index, constants) and the CRC. Returns the text.
inline std::string reassemble(const std::vector<Fragment> &frags)
{
    std::vector<std::uint8_t> all;
    if (frags.empty()) {
        ADD_FAILURE() << "no fragments";
        return {};
    }
    const std::uint16_t id = frags[0][0] | frags[0][1] << 8;
    for (std::size_t i = 0; i < frags.size(); ++i) {
        const auto &f = frags[i];
        if (f.size() < FRAGMENT_HEADER_SIZE) {
            ADD_FAILURE() << "short fragment";
            return {};
        }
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
    if (all.size() < 2) {
        ADD_FAILURE() << "no CRC";
        return {};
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

/// Bytes that do not compress, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

/// A message whose compressed stream plus CRC is exactly payload_size bytes.
inline std::string text_with_payload_size(std::size_t payload_size)
{
    for (std::size_t n = payload_size > 64 ? payload_size - 64 : 1; n < payload_size + 64; ++n) {
        const std::string t = random_bytes(n, 42);
        std::vector<std::uint8_t> p;
        if (build_fragment_payload(t, p) == Z_OK && p.size() == payload_size)
            return t;
    }
    ADD_FAILURE() << "no text compresses to " << payload_size;
    return {};
}

} // namespace fragtest

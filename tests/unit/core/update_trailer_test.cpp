// The update trailer: the CRC-32 of the payload stored little-endian and the
// maker's signature, as the update thread and the CMS file update check it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/update_trailer.h"

namespace {

std::string write_file(const std::vector<unsigned char> &bytes, const char *name)
{
    const std::string path = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()));
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

std::vector<unsigned char> update_file(std::size_t n, bool big_endian, const char *signature)
{
    std::vector<unsigned char> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(n)));
    std::vector<unsigned char> trailer(32, 0);
    for (int b = 0; b < 4; ++b)
        trailer[b] = static_cast<unsigned char>(crc >> (8 * (big_endian ? 3 - b : b)));
    std::copy(signature, signature + 15, trailer.begin() + 4);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

TEST(UpdateTrailer, CrcLittleEndianAndSignatureBothMatter)
{
    const struct {
        std::size_t payload;
        bool big_endian;
        const char *signature;
        int result;
    } cases[] = {
        {600000, false, "VELTRONA_KRV330", 0},  // several 64 KiB blocks
        {0, false, "VELTRONA_KRV330", 0},       // only a trailer
        {600000, true, "VELTRONA_KRV330", -1},  // CRC in the wrong byte order
        {600000, false, "VELTRONA_KRV331", -1}, // signature differs in its last character
    };
    for (const auto &c : cases) {
        const std::string path = write_file(update_file(c.payload, c.big_endian, c.signature), "trailer");
        EXPECT_EQ(check_crc32(path.c_str(), "VELTRONA_KRV330"), c.result) << c.payload << c.signature;
        unlink(path.c_str());
    }
    EXPECT_EQ(check_crc32("/nonexistent/update.bin", "VELTRONA_KRV330"), -1);
    const std::string tiny = write_file({1, 2, 3}, "tiny");
    EXPECT_EQ(check_crc32(tiny.c_str(), "VELTRONA_KRV330"), -1);
    unlink(tiny.c_str());
}

} // namespace

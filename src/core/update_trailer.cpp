// Update file trailer check: read the trailer, compare the signature, then run
// the CRC over the payload in 64 KiB blocks so that large files need no more
// memory than one block.
#include "core/update_trailer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read block size, and also the largest piece handed to zlib in one call.
constexpr std::size_t kBlock = 65536;
constexpr std::size_t kSignatureOffset = 4;
constexpr std::size_t kSignatureLength = 15;

} // namespace

// Feeds zlib at most kBlock bytes per call because crc32 takes a uInt length. For example, 150000
// bytes go in as 65536, 65536 and 18928, each call continuing the running value.
std::uint32_t update_crc32(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const Bytef *>(data);
    uLong c = crc;
    while (len > 0) {
        const uInt n = len > kBlock ? static_cast<uInt>(kBlock) : static_cast<uInt>(len);
        c = crc32(c, p, n);
        p += n;
        len -= n;
    }
    return static_cast<std::uint32_t>(c);
}

int check_crc32(const char *path, const char *signature)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        printf("Cannot Open Input %s file\n", path);
        return -1;
    }
    // A file shorter than the trailer is rejected. A file of exactly 32 bytes has an empty
    // payload, whose CRC is 0.
    if (st.st_size < static_cast<off_t>(UPDATE_TRAILER_SIZE))
        return -1;
    const off_t payload = st.st_size - static_cast<off_t>(UPDATE_TRAILER_SIZE);
    std::array<unsigned char, UPDATE_TRAILER_SIZE> trailer{};
    // The trailer is the last 32 bytes, read with the payload's length as the offset.
    if (pread(fd.get(), trailer.data(), trailer.size(), payload) != static_cast<ssize_t>(trailer.size()))
        return -1;
    // Only the first 15 characters of signature are compared; a null or shorter signature fails.
    if (signature == nullptr || strlen(signature) < kSignatureLength ||
        memcmp(&trailer[kSignatureOffset], signature, kSignatureLength) != 0)
        return -1;
    // Bytes 0..3 of the trailer, least significant first.
    const std::uint32_t stored = std::uint32_t(trailer[0]) | (std::uint32_t(trailer[1]) << 8) |
                                 (std::uint32_t(trailer[2]) << 16) | (std::uint32_t(trailer[3]) << 24);
    std::vector<unsigned char> block(kBlock);
    std::uint32_t crc = 0;
    off_t done = 0;
    while (done < payload) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(payload - done, kBlock));
        const ssize_t n = pread(fd.get(), block.data(), want, done);
        // A read error or early end of file stops the loop, so done falls short of payload and the
        // final check fails.
        if (n <= 0)
            break;
        crc = update_crc32(crc, block.data(), static_cast<std::size_t>(n));
        done += n;
    }
    printf("len:%d, CRC32:%08X, %08X\n", static_cast<int>(done), stored, crc);
    return done == payload && stored == crc ? 0 : -1;
}

// The 32-byte trailer at the end of every update file: the CRC-32 of the bytes
// before it and the maker's signature. The update thread and the CMS's
// application file update both check it before installing anything.
#pragma once

#include <cstddef>
#include <cstdint>

/// Bytes of the trailer at the end of an update file.
inline constexpr std::size_t UPDATE_TRAILER_SIZE = 32;

/// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320), continued
/// from crc over len bytes. Start with 0.
std::uint32_t update_crc32(std::uint32_t crc, const void *data, std::size_t len);

/// Checks the trailer of the file at path: bytes 4..18 of the last 32 must be
/// the 15 characters of signature, and bytes 0..3 (little-endian) the CRC-32
/// of everything before the trailer. Prints "Cannot Open Input %s file\n" when
/// the file cannot be read and "len:%d, CRC32:%08X, %08X\n" after computing.
/// Returns 0 when both match, else -1.
int check_crc32(const char *path, const char *signature);

// Framing of large messages to apps: the message text is compressed with zlib,
// followed by its CRC-16 (high byte first) and cut into fragments that each
// carry an 8-byte header. Also the frame of the copy that goes to the local
// MQTT proxy. Pure functions on byte buffers; encode_frament does the sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

/// Bytes of the header in front of every fragment.
inline constexpr std::size_t FRAGMENT_HEADER_SIZE = 8;
/// Payload bytes of every fragment but the last.
inline constexpr std::size_t FRAGMENT_PAYLOAD_MAX = 1376;
/// The 8-bit fragment count and index limit a message to this many fragments.
inline constexpr std::size_t FRAGMENT_COUNT_MAX = 255;
/// Bytes of the MQTT proxy frame around the payload: 57 in front, the CRC behind.
inline constexpr std::size_t MQTT_COPY_OVERHEAD = 59;

/// Result of build_fragment_payload when its buffer cannot be allocated.
inline constexpr int FRAGMENT_NO_MEMORY = 100;

/// The payload of a fragmented message: the zlib stream of text (default
/// level) followed by its CRC-16/MODBUS, high byte first. Returns Z_OK (out
/// is then the stream and CRC), a zlib error code, or FRAGMENT_NO_MEMORY.
int build_fragment_payload(std::string_view text, std::vector<std::uint8_t> &out);

/// Number of fragments for a payload of n bytes: ceiling(n / 1376).
constexpr std::size_t fragment_count(std::size_t n)
{
    return (n + FRAGMENT_PAYLOAD_MAX - 1) / FRAGMENT_PAYLOAD_MAX;
}

/// Writes the 8-byte fragment header into out: message id and piece length
/// (little-endian), total count, index, then the constants 1 and '2'.
void put_fragment_header(std::uint8_t *out, std::uint16_t msg_id, std::uint16_t piece_len, std::uint8_t total,
                         std::uint8_t index);

/// The copy of a message for the local MQTT proxy, addressed to the session's
/// device id, or to every session when to_all is set. The payload is the
/// message text itself (see the .cpp for why). Returns len + 59 bytes.
std::vector<std::uint8_t> build_mqtt_copy(bool to_all, std::string_view device_id, std::uint16_t msg_id,
                                          std::string_view text);

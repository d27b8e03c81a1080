// The IoT manager's frames on TCP 54544: int32 command (little-endian), a
// 24-byte name and a payload. The stream has no length field, so where a
// frame ends follows from its command: the two queries are the bare header, a
// log ends after the lines its kind needs, and a send that carries a JSON
// text ends with that text. What cannot be told apart (a send of other bytes,
// an unknown command) ends with what has arrived, as one read.
#pragma once

#include <cstddef>
#include <cstdint>

/// Largest frame taken; a frame that has not ended within it is dropped.
inline constexpr std::size_t IOTM_FRAME_MAX = 4096;
/// Bytes of the name field.
inline constexpr std::size_t IOTM_NAME_SIZE = 24;

enum IotmCommand : std::int32_t {
    REQ_BLOCK_SIZE = 0,
    REQ_QUERY = 1,
    REQ_SEND = 2,
    REQ_LOG = 4,
    RESP_OK = 20,
    RESP_NO_SESSION = 22,
};

/// iotm_frame_length: the frame has not all arrived yet.
inline constexpr long IOTM_FRAME_PARTIAL = 0;
/// iotm_frame_length: no frame ends within IOTM_FRAME_MAX bytes.
inline constexpr long IOTM_FRAME_OVERSIZED = -1;

/// Length of the frame at the start of the n bytes of data (n at most
/// IOTM_FRAME_MAX are looked at), IOTM_FRAME_PARTIAL when more must arrive,
/// or IOTM_FRAME_OVERSIZED. Reads nothing past data[n - 1].
long iotm_frame_length(const unsigned char *data, std::size_t n);

/// The int32 command of a frame (at least 4 bytes).
std::int32_t iotm_frame_command(const unsigned char *frame);

/// Copies the frame's name field into name (IOTM_NAME_SIZE + 1 bytes), ended
/// by a zero even when the field has none.
void iotm_frame_name(const unsigned char *frame, char *name);

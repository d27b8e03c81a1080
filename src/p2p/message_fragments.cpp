// Compressed, CRC-checked and fragmented messages to apps, and the frame of
// their copy to the local MQTT proxy.
#include "p2p/message_fragments.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <zlib.h>

#include "core/text_utils.h"

namespace {

constexpr std::size_t kAddressSize = 24;

void put_crc_high_first(std::vector<std::uint8_t> &out, std::size_t from)
{
    const std::uint16_t crc = calc_crc16(out.data() + from, static_cast<int>(out.size() - from));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
}

void put_address(std::uint8_t *field, bool to_all, std::string_view device_id)
{
    char text[kAddressSize]{};
    if (to_all)
        // A message for every session is addressed to the model alone, cut to two characters.
        std::memcpy(text, "KX700", 2);
    else
        snprintf(text, sizeof text, "KX700_1_%.*s", static_cast<int>(device_id.size()), device_id.data());
    std::copy(text, text + kAddressSize, field);
}

} // namespace

int build_fragment_payload(std::string_view text, std::vector<std::uint8_t> &out)
{
    // Sized by zlib's own bound: a message that does not compress (already
    // compressed data, random bytes) must still go out rather than fail.
    uLongf size = compressBound(text.size());
    try {
        out.assign(size + 2, 0);
    } catch (const std::bad_alloc &) {
        out.clear();
        return FRAGMENT_NO_MEMORY;
    }
    const int rc = compress(out.data(), &size, reinterpret_cast<const Bytef *>(text.data()), text.size());
    if (rc != Z_OK) {
        out.clear();
        return rc;
    }
    out.resize(size);
    put_crc_high_first(out, 0);
    return Z_OK;
}

void put_fragment_header(std::uint8_t *out, std::uint16_t msg_id, std::uint16_t piece_len, std::uint8_t total,
                         std::uint8_t index)
{
    out[0] = static_cast<std::uint8_t>(msg_id & 0xFF);
    out[1] = static_cast<std::uint8_t>(msg_id >> 8);
    out[2] = static_cast<std::uint8_t>(piece_len & 0xFF);
    out[3] = static_cast<std::uint8_t>(piece_len >> 8);
    out[4] = total;
    out[5] = index;
    out[6] = 1;
    out[7] = '2';
}

// The proxy frame's length field (len + 27) and its CRC are defined over the
// message length len, so the only payload that agrees with both is the message
// text itself: carrying the compressed stream there would send a stream cut
// short, or followed by bytes that were never written, whenever its size
// differs from len. The proxy therefore gets the plain text.
std::vector<std::uint8_t> build_mqtt_copy(bool to_all, std::string_view device_id, std::uint16_t msg_id,
                                          std::string_view text)
{
    const std::size_t len = text.size();
    std::vector<std::uint8_t> out(57, 0);
    put_address(out.data(), to_all, device_id);
    out[24] = static_cast<std::uint8_t>(msg_id & 0xFF);
    out[25] = static_cast<std::uint8_t>(msg_id >> 8);
    const std::size_t length_field = len + 27;
    out[26] = static_cast<std::uint8_t>((length_field >> 8) & 0xFF);
    out[27] = static_cast<std::uint8_t>(length_field & 0xFF);
    out[28] = 0;
    out[29] = 0;
    out[30] = 1;
    out[31] = 1;
    out[32] = 1;
    put_address(out.data() + 33, to_all, device_id);
    out.insert(out.end(), text.begin(), text.end());
    put_crc_high_first(out, 32);
    return out;
}

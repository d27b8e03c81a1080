// Where an IoT manager frame ends in the byte stream of TCP 54544.
#include "cms/iotm_frames.h"

#include <cstring>
#include <string_view>

#include "cms/iotm_link.h"
#include "cms/iotm_statements.h"

namespace {

constexpr std::size_t kHeader = IOTM_HEADER_SIZE;

// Offset just past the JSON object or array starting at data[at], or 0 when
// it has not ended within n bytes.
std::size_t json_end(const unsigned char *data, std::size_t n, std::size_t at)
{
    // Tracks bracket depth from data[at] and skips quoted text, so brackets inside strings do not
    // count. For {"a":"}"} at 0, the quoted } is passed over and the last } brings depth to 0,
    // returning 9.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < n; ++i) {
        const unsigned char c = data[i];
        if (in_string) {
            // A backslash skips the byte after it, so an escaped quote does not end the string. If
            // the backslash is the last byte, the loop ends and 0 asks for more.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return i + 1;
        }
    }
    return 0;
}

bool blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

long send_length(const unsigned char *data, std::size_t n)
{
    std::size_t at = kHeader;
    while (at < n && blank(data[at]))
        ++at;
    // Only blanks after the header so far: the payload's first byte has not arrived.
    if (at == n)
        return n >= IOTM_FRAME_MAX ? IOTM_FRAME_OVERSIZED : IOTM_FRAME_PARTIAL;
    // A payload that does not open with { or [ cannot be measured, so everything that has arrived
    // counts as the frame.
    if (data[at] != '{' && data[at] != '[')
        return static_cast<long>(n);
    const std::size_t end = json_end(data, n, at);
    if (end != 0)
        return static_cast<long>(end);
    return n >= IOTM_FRAME_MAX ? IOTM_FRAME_OVERSIZED : IOTM_FRAME_PARTIAL;
}

long log_length(const unsigned char *data, std::size_t n)
{
    // The log kind is name bytes 0 and 1 (frame bytes 4 and 5). These are always present because
    // iotm_frame_length returns before this when n < kHeader.
    const std::string_view kind(reinterpret_cast<const char *>(data) + 4, 2);
    int need = iotm_log_lines(kind);
    if (need == 0)
        return static_cast<long>(n); // a kind that is not logged: dropped as it came
    // Counts line feeds in the payload only. For kind "01", need is 4, so the frame ends just past
    // the fourth line feed.
    for (std::size_t i = kHeader; i < n; ++i) {
        if (data[i] == '\n' && --need == 0)
            return static_cast<long>(i + 1);
    }
    return n >= IOTM_FRAME_MAX ? IOTM_FRAME_OVERSIZED : IOTM_FRAME_PARTIAL;
}

} // namespace

std::int32_t iotm_frame_command(const unsigned char *frame)
{
    // Assembles the command little-endian: bytes 02 00 00 00 give 2, which is REQ_SEND.
    const std::uint32_t v = static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
                            static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
    return static_cast<std::int32_t>(v);
}

void iotm_frame_name(const unsigned char *frame, char *name)
{
    std::memcpy(name, frame + 4, IOTM_NAME_SIZE);
    name[IOTM_NAME_SIZE] = '\0';
}

long iotm_frame_length(const unsigned char *data, std::size_t n)
{
    // Capping n means a frame still open at IOTM_FRAME_MAX bytes is reported as oversized instead
    // of waiting forever.
    if (n > IOTM_FRAME_MAX)
        n = IOTM_FRAME_MAX;
    if (n < kHeader)
        return IOTM_FRAME_PARTIAL;
    switch (iotm_frame_command(data)) {
    case REQ_BLOCK_SIZE:
    case REQ_QUERY:
        // Both queries carry no payload, so the frame is exactly the header.
        return static_cast<long>(kHeader);
    case REQ_SEND:
        return send_length(data, n);
    case REQ_LOG:
        return log_length(data, n);
    default:
        // Unknown commands cannot be measured and take all n bytes.
        return static_cast<long>(n);
    }
}

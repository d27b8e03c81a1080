// Fuzz target for what the IoT manager and the I/O process send the gateway:
// the frame reader of TCP 54544 on a byte stream cut at arbitrary places, and
// the walk of the message-queue texts (I/O answers, device logs). The first
// byte chooses where the stream is cut; the rest is the data. A crash, a
// sanitizer report, a frame longer than what arrived or one that does not
// advance the stream, or a queue-text member outside its text is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cms/iotm_frames.h"
#include "cms/iotm_link.h"
#include "cms/iotm_statements.h"
#include "cms/queue_text.h"

namespace {

// Every member handed on must lie within the text.
void check_member(void *ctx, std::string_view key, std::string_view value)
{
    const auto *text = static_cast<const std::string_view *>(ctx);
    for (const std::string_view part : {key, value}) {
        if (part.data() < text->data() || part.data() + part.size() > text->data() + text->size())
            abort();
    }
}

// Feeds the stream to the reader in pieces of at most `piece` bytes, the way
// a connection's input buffer fills, and takes every whole frame out.
void read_stream(const unsigned char *data, std::size_t size, std::size_t piece)
{
    std::vector<unsigned char> buffered;
    std::size_t fed = 0;
    while (fed < size || !buffered.empty()) {
        const std::size_t add = std::min(piece, size - fed);
        buffered.insert(buffered.end(), data + fed, data + fed + add);
        fed += add;
        for (;;) {
            if (buffered.empty())
                break;
            const std::size_t look = std::min(buffered.size(), IOTM_FRAME_MAX);
            // An exact-size copy, so that a read past what arrived is seen.
            std::vector<unsigned char> window(buffered.begin(), buffered.begin() + static_cast<long>(look));
            const long len = iotm_frame_length(window.data(), window.size());
            if (len == IOTM_FRAME_PARTIAL)
                break;
            if (len == IOTM_FRAME_OVERSIZED) {
                buffered.clear();
                break;
            }
            if (len < IOTM_HEADER_SIZE || static_cast<std::size_t>(len) > look)
                abort();
            char name[IOTM_NAME_SIZE + 1];
            iotm_frame_name(window.data(), name);
            if (iotm_frame_command(window.data()) == REQ_LOG && name[0] == '0') {
                const std::string stmt = iotm_log_statement(
                    std::string_view(name, 2),
                    std::string_view(reinterpret_cast<const char *>(window.data()) + IOTM_HEADER_SIZE,
                                     static_cast<std::size_t>(len) - IOTM_HEADER_SIZE));
                (void)stmt;
            }
            buffered.erase(buffered.begin(), buffered.begin() + len);
        }
        if (add == 0)
            break; // the connection closed with a partial frame left: dropped
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] * 37u;
    read_stream(data + 1, size - 1, piece);

    // The same bytes as a queue text in an exact-size field (no terminator).
    if (size < 2)
        return 0;
    std::vector<char> field(data + 1, data + size);
    const std::string_view text(field.data(), strnlen(field.data(), field.size()));
    queue_text_walk(field.data(), field.size(), check_member, const_cast<std::string_view *>(&text));
    return 0;
}

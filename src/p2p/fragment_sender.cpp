// Sending a large message to apps (encode_frament): compressed, CRC-checked
// and cut into fragments that are written on one channel of one session, or
// of every active session, under en_frament_mutex so that the fragments of
// two messages never interleave. Used for RezoZOZ replies on channel 6.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "core/config.h"
#include "core/mqtt_proxy.h"
#include "p2p/message_fragments.h"
#include "p2p/session_manager.h"
#include "p2p/session_threads.h"
#include "p2psvc/p2p_service.h"
#include "p2psvc/result_codes.h"

std::mutex en_frament_mutex;

namespace {

constexpr int kAllSessions = 255;
constexpr int kMqttProxyPort = 54561;

// The write is non-blocking: a long message can fill the session's send queue,
// and a fragment refused then would make the whole message unreadable for the
// app. Such a fragment is retried for up to about 2 s; other failures (session
// gone, channel off) are not.
void write_fragment(int sid, const std::uint8_t *frag, int n, int channel)
{
    for (int tries = 0; tries < 200; ++tries) {
        const int rc = IOTC_Session_Write_Reliable_NB(sid, reinterpret_cast<const char *>(frag), n, channel);
        if (!p2psvc::queue_refused(rc))
            return;
        usleep(10 * 1000);
    }
}


} // namespace

int encode_frament(int sid, int channel, int len, const char *data)
{
    if (len < 0 || data == nullptr || (sid != kAllSessions && !tutk_sid_valid(sid)))
        return -1;
    const std::string_view text(data, static_cast<std::size_t>(len));
    std::vector<std::uint8_t> payload;
    const int zrc = build_fragment_payload(text, payload);
    if (zrc == FRAGMENT_NO_MEMORY) {
        printf("memory malloc error\n");
        return -1;
    }
    if (zrc != Z_OK) {
        printf("return code:%d\n", zrc);
        return -1;
    }
    printf("compress size:%d\n", static_cast<int>(payload.size() - 2));
    const auto msg_id = static_cast<std::uint16_t>(rand() & 0xFFFF);
    const std::size_t total = fragment_count(payload.size());
    // The fragment count and index are single bytes: a longer message could
    // not be put together again by the app.
    if (total > FRAGMENT_COUNT_MAX) {
        printf("message too long: %d fragments\n", static_cast<int>(total));
        return -1;
    }

    {
        std::lock_guard lock(en_frament_mutex);
        std::uint8_t frag[FRAGMENT_HEADER_SIZE + FRAGMENT_PAYLOAD_MAX];
        for (std::size_t i = 0; i < total; ++i) {
            const std::size_t off = i * FRAGMENT_PAYLOAD_MAX;
            const std::size_t n = std::min(FRAGMENT_PAYLOAD_MAX, payload.size() - off);
            put_fragment_header(frag, msg_id, static_cast<std::uint16_t>(n), static_cast<std::uint8_t>(total),
                                static_cast<std::uint8_t>(i));
            std::copy_n(payload.data() + off, n, frag + FRAGMENT_HEADER_SIZE);
            const int frag_len = static_cast<int>(n + FRAGMENT_HEADER_SIZE);
            if (sid != kAllSessions) {
                write_fragment(sid, frag, frag_len, channel);
                continue;
            }
            for (int s = 0; s < P2P_SESSIONS; ++s) {
                if (tutk_ch_data[s].active)
                    write_fragment(s, frag, frag_len, channel);
            }
        }
    }

    if (g_uConfig.MqttProxy != 0) {
        char device_id[sizeof tutk_ch_data[0].device_id] = "";
        if (sid != kAllSessions)
            tutk_copy_device_id(sid, device_id, sizeof device_id);
        const auto copy = build_mqtt_copy(sid == kAllSessions, device_id, msg_id, text);
        iotm2mqttproxy("127.0.0.1", kMqttProxyPort, reinterpret_cast<const char *>(copy.data()),
                       static_cast<int>(copy.size()));
    }
    return static_cast<int>(total);
}

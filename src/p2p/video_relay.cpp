// Video towards the apps: the per-session RTP sequence counters and the H.264
// classification the RTSP relay uses to recover a picture.
#include "p2p/video_relay.h"

#include <cstdlib>
#include <ctime>

#include <unistd.h>

std::atomic<uint32_t> video_SeqCnt[P2P_SESSIONS];

void av_stream_init()
{
    srand(static_cast<unsigned>(time(nullptr)) + static_cast<unsigned>(getpid()));
    for (auto &counter : video_SeqCnt)
        counter.store(static_cast<uint32_t>(rand() % 10000 + 1000), std::memory_order_relaxed);
}

namespace {

// Class of a FU-A fragment from its FU header.
int classify_fu_a(uint8_t marker_byte, uint8_t fu_header, uint8_t *frag)
{
    if (marker_byte & 0x80)
        *frag = 3;
    else if (fu_header & 0x80)
        *frag = 1;
    else
        *frag = 2;
    switch (fu_header & 0x1F) {
    case 5:
        return 28;
    case 7:
        return 38;
    default:
        return 29;
    }
}

} // namespace

int video_streaming_pars(const uint8_t *rtp, int len, uint8_t *frag)
{
    if (rtp == nullptr || len < 13)
        return -1;
    if ((rtp[0] & 0xDF) == 0x80) {
        const int type = rtp[12] & 0x1F;
        if (type >= 1 && type <= 23) {
            *frag = 0;
            return (type == 6 || type == 7 || type == 8) ? type : 29;
        }
        if (type != 28 || len < 14)
            return -1;
        return classify_fu_a(rtp[1], rtp[13], frag);
    }
    if ((rtp[0] & 0x10) && (rtp[12] & 0x1F) == 0 && len >= 16) {
        // Some cameras send a header extension; the FU header then follows the
        // extension words and the FU indicator.
        const int words = (rtp[14] << 8) | rtp[15];
        const int fu_at = 12 + 4 + 4 * words + 1;
        if (fu_at >= len)
            return -1;
        return classify_fu_a(rtp[1], rtp[fu_at], frag);
    }
    return -1;
}

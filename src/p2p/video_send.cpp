// The sender of video packets to the apps (video worker thread, and the RTSP
// relay): fits each packet to the P2P layer and writes it on channel 1.
#include "p2p/video_relay.h"
#include "p2p/video_rtp.h"
#include "p2psvc/p2p_service.h"

int p2p_video_rtp_package_send(int sid, uint8_t *pkt, int len, int pt)
{
    if (sid < 0 || sid >= P2P_SESSIONS)
        return -1;
    return video_rtp::package_send(sid, pkt, len, pt, [](int s, const uint8_t *bytes, int n) {
        return IOTC_Session_Write(s, reinterpret_cast<const char *>(bytes), n, VIDEO_P2P_CHANNEL);
    });
}

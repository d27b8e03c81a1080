// The per-packet rules of the media relay: camera mode, gain by direction and
// platform, the call's keep-alive count, the video payload type. Run on the
// loop thread (LAN handlers) and on each call's audio reader thread.
#include "p2p/media_paths.h"

#include "core/config.h"
#include "p2p/g711.h"
#include "p2p/rtsp_session.h"
#include "p2p/session_channels.h"
#include "p2p/session_table.h"

namespace {

constexpr int RTP_HEADER = 12;
// RTSP relay states above this one have a camera stream set up.
constexpr int RTSP_STATE_STREAM_SET_UP = 2;

} // namespace

bool camera_mode(int sid)
{
    return tutk_rtsp_ch_data[sid].state > RTSP_STATE_STREAM_SET_UP;
}

uint32_t camera_addr(int sid)
{
    return tutk_rtsp_ch_data[sid].cam_addr;
}

bool lan_audio_to_app(int sid, uint8_t *pkt, int len, uint32_t src_addr)
{
    if (camera_mode(sid))
        return src_addr == camera_addr(sid);
    tutk_ch_t &ch = tutk_ch_data[sid];
    if (!ch.audio_on)
        return false;
    // The RTP header is passed as it is; a datagram too short for one has no
    // samples and goes through unchanged.
    const int gain = ch.is_ios ? g_uConfig.iosFromDeviceVolume : g_uConfig.FromDeviceVolume;
    ulaw_apply_gain(pkt + RTP_HEADER, len - RTP_HEADER, gain);
    // The call's channel-table node expires unless refreshed; once every 167
    // packets keeps it alive without touching the table for every packet.
    if (ch.audio_pkt_cnt + 1 >= AUDIO_REFRESH_PACKETS) {
        ch.audio_pkt_cnt = 0;
        if (auto call_alive = session_handlers().call_alive)
            call_alive(ch.call_index);
    } else {
        ch.audio_pkt_cnt += 1;
    }
    return true;
}

void app_audio_to_lan(uint8_t *pkt, int len, int gain)
{
    if (len <= RTP_HEADER || (pkt[1] & 0x7F) == RTP_PT_TELEPHONE_EVENT)
        return;
    ulaw_apply_gain(pkt + RTP_HEADER, len - RTP_HEADER, gain);
}

int lan_video_payload_type(int sid, uint32_t src_addr)
{
    if (camera_mode(sid))
        return src_addr == camera_addr(sid) ? 0 : -1;
    const tutk_ch_t &ch = tutk_ch_data[sid];
    if (!ch.video_on)
        return -1;
    return static_cast<int>(ch.video_pt & 0x7F);
}

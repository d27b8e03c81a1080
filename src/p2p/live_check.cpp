// The live check of an app session (channel 3): one thread per session reads
// the app's heartbeats, keeps the session's expiry time moving, records the
// app's login fields, passes RTSP/SSH requests on to their workers and answers
// each heartbeat. The watchdog logs the session out once the heartbeats stop.
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "p2p/live_text.h"
#include "p2p/rtsp_cmd_queue.h"
#include "p2p/rtsp_session.h"
#include "p2p/session_threads.h"
#include "p2p/ssh_cmd_queue.h"
#include "p2psvc/p2p_service.h"

namespace {

std::int32_t now()
{
    return static_cast<std::int32_t>(time(nullptr));
}

void clear_login(tutk_ch_t &s)
{
    copy_field(s.device_id, sizeof s.device_id, "");
    copy_field(s.channel_id, sizeof s.channel_id, "");
    copy_field(s.nick_name, sizeof s.nick_name, "");
}

// Stores the login fields of a heartbeat; returns the device id for the reply.
std::string apply_login(int sid, const LiveText &t)
{
    tutk_ch_t &s = tutk_ch_data[sid];
    std::lock_guard lock(tutk_login_mutex);
    if (!field_equals(s.device_id, sizeof s.device_id, t.device_id)) {
        copy_field(s.device_id, sizeof s.device_id, t.device_id);
        printf("Login channel [%d] device id : [%s]\n", sid, s.device_id);
        // The same app logging in again on another SID: its older session is
        // dead, let the watchdog end it now. An empty id names no app.
        if (s.device_id[0] != '\0') {
            for (int other = 0; other < P2P_SESSIONS; ++other) {
                tutk_ch_t &o = tutk_ch_data[other];
                if (other != sid && o.live && strcmp(o.device_id, s.device_id) == 0)
                    o.expire_time = 0;
            }
        }
    }
    if (!t.has_channel_id) {
        copy_field(s.channel_id, sizeof s.channel_id, "");
    } else if (!field_equals(s.channel_id, sizeof s.channel_id, t.channel_id)) {
        copy_field(s.channel_id, sizeof s.channel_id, t.channel_id);
        printf("Login channel [%d] channel id : [%s]\n", sid, s.channel_id);
    }
    if (t.has_nick_name && !field_equals(s.nick_name, sizeof s.nick_name, t.nick_name)) {
        copy_field(s.nick_name, sizeof s.nick_name, t.nick_name);
        printf("Login channel [%d] NickName : [%s]\n", sid, s.nick_name);
    }
    return s.device_id;
}

} // namespace

LiveReply tutk_live_heartbeat(int sid, const char *packet, int n)
{
    tutk_ch_t &s = tutk_ch_data[sid];
    tutk_rtsp_ch_t &rtsp = tutk_rtsp_ch_data[sid];
    s.expire_time = now() + TUTK_LIVE_SECONDS;
    const std::string_view text(packet, strnlen(packet, static_cast<std::size_t>(n)));
    printf("[ch:%d] %.*s\n", sid, static_cast<int>(text.size()), text.data());

    const LiveText t = parse_live_text(text);
    if (t.rtsp_close && rtsp.state != 0)
        push_RtspCmdQ(sid, 9, "RTSPCLOSE");
    if (t.ssh_open)
        push_SshCmdQ(sid, 7, "SSHOPEN");
    if (t.ssh_close)
        push_SshCmdQ(sid, 8, "SSHCLOSE");
    if (t.logout) {
        printf("[%d] Logout\n", sid);
        s.expire_time -= 15;
    }
    // The reply echoes the id as stored, cut to its field, so that it always
    // fits one reliable packet whatever the app sent.
    const std::string device_id = apply_login(sid, t);

    LiveReplyState st;
    st.close_req = rtsp.close_req != 0;
    st.rtsp_state = rtsp.state;
    st.app_vport = rtsp.app_vport;
    st.app_aport = rtsp.app_aport;
    if (st.close_req)
        rtsp.close_req = 0;
    return {format_live_reply(sid, device_id, st), st.close_req, !st.close_req && st.rtsp_state > 2};
}

void thread_livecheck(int sid, std::uint32_t gen)
{
    tutk_ch_t &s = tutk_ch_data[sid];
    printf("[thread_livecheck] Thread started...[%d, 3]\n", sid);
    IOTC_Session_Channel_ON(sid, TUTK_CH_LIVE);
    // The expiry first: the watchdog must never see the session live with the
    // expiry its SID's previous session left behind (0 after an eviction).
    s.expire_time = now() + TUTK_LIVE_SECONDS;
    s.live = 1;

    std::array<char, TUTK_READ_MAX + 1> buf;
    while (s.live && tutk_session_current(sid, gen)) {
        const int n = IOTC_Session_Read(sid, buf.data(), TUTK_READ_MAX, TUTK_READ_TIMEOUT_MS, TUTK_CH_LIVE);
        if (n < 0) {
            sleep(1);
            continue;
        }
        buf[n] = '\0';
        const LiveReply reply = tutk_live_heartbeat(sid, buf.data(), n);
        const auto &text = reply.text;
        if (IOTC_Session_Write_Reliable_NB(sid, text.data(), static_cast<int>(text.size()), TUTK_CH_LIVE) < 0)
            printf("Tutk IOTC write data  Error![%d, %d]\n", sid, TUTK_CH_LIVE);
        if (reply.close_sent)
            printf("===> Send Rtsp close cmd : %s\n", text.c_str());
        else if (reply.ports)
            printf("livecmd:%s\n", text.c_str());
    }
    {
        // A new session on this SID owns the texts already: leave them alone.
        std::lock_guard lock(tutk_login_mutex);
        if (tutk_session_current(sid, gen))
            clear_login(s);
    }
    printf("[thread_livecheck] Thread exit...[%d, 3]\n", sid);
}

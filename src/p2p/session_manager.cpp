// The P2P session manager's own threads and the service's callbacks: start-up
// of the service, the login thread, acceptance of app sessions, the start of a
// session's threads, the watchdog that logs out silent or duplicate sessions,
// and the switching of a session's media channels for a call.
#include "p2p/session_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <string_view>
#include <unistd.h>

#include "core/config.h"
#include "core/detached_thread.h"
#include "core/io_process_link.h"
#include "p2p/audio_relay.h"
#include "p2p/rtsp_relay.h"
#include "p2p/session_threads.h"
#include "p2p/ssh_cmd_queue.h"
#include "p2psvc/p2p_service.h"
#include "p2psvc/result_codes.h"
#include "p2psvc/tunnel_credentials.h"

std::atomic<bool> tutk_quit{false};
std::atomic<std::uint32_t> tutk_session_gen[P2P_SESSIONS];

namespace {
// Written once by start-up before any thread that reads it exists.
SessionHandlers installed_handlers;
} // namespace

void set_session_handlers(const SessionHandlers &handlers)
{
    installed_handlers = handlers;
}

const SessionHandlers &session_handlers()
{
    return installed_handlers;
}

namespace {

// The user argument both callbacks are registered with.
char callback_arg[] = "Ch pyk Iolp fv oira zpng oqizrtmb";

constexpr int kAuthFieldSize = 64;
constexpr int kSessionBufferBytes = 5120000;

char login_uid[sizeof GatewayConfig::Tutk_UID];

// A zero-terminated text field of the authentication data, bounded by the
// field and by the bytes the app actually sent.
std::string_view auth_field(const char *data, int len, int offset)
{
    if (len <= offset)
        return {};
    const int n = std::min(len - offset, kAuthFieldSize);
    return {data + offset, strnlen(data + offset, static_cast<std::size_t>(n))};
}

void thread_login(const char *uid)
{
    printf("TUTK UID : [%s]\n", uid);
    set_wan_led(1);
    bool logged_in = false;
    bool info_cb_registered = false;
    // The first attempt comes at once, later ones 15 s apart.
    for (int tick = 14;; sleep(1)) {
        if (logged_in)
            continue;
        if (++tick % 15 != 0)
            continue;
        const int rc = P2PTunnelServer_Start(uid);
        if (rc >= 0) {
            printf("P2PTunnelServer_Start Success, I can connected by Internet.\n");
            set_wan_led(9999);
            logged_in = true;
        } else if (p2psvc::no_internet(rc)) {
            printf("No Internet, error[%d]!! Reconnect after 15sec...\n", rc);
        } else {
            printf("P2PTunnelServer_Start error[%d]!\n", rc);
            sleep(5);
        }
        if (!info_cb_registered) {
            const int ret = P2PTunnelServer_GetSessionInfo(TunnelSessionInfoCB, callback_arg);
            printf("Call P2PTunnelServer_GetSessionInfo ret[%d]\n", ret);
            info_cb_registered = true;
        }
    }
}

void logout_session(int sid)
{
    tutk_ch_t &s = tutk_ch_data[sid];
    char device_id[sizeof s.device_id];
    tutk_copy_device_id(sid, device_id, sizeof device_id);
    printf("Logout channel [%d] device id : [%s]\n", sid, device_id);
    s.active = 0;
    s.live = 0;
    // A call whose app vanished without a BYE would otherwise leave the media
    // flags set, and the next call on this SID would find its channels "on"
    // without switching them on; the audio reader ends on this too.
    s.audio_on = 0;
    s.video_on = 0;
    P2PTunnelServer_Disconnect(sid);
    rtsp_relay_logout(sid);
    // The next session on this SID must not find this one's SSH connection.
    ssh_session_ended(sid);
}

void tutk_ThreadWatchDog()
{
    printf("Start Thread ThreadWatchDog\n");
    while (!tutk_quit) {
        sleep(4);
        const auto now = static_cast<std::int32_t>(time(nullptr));
        for (int sid = 0; sid < P2P_SESSIONS; ++sid) {
            const tutk_ch_t &s = tutk_ch_data[sid];
            if (s.live && s.expire_time < now)
                logout_session(sid);
        }
    }
    printf("Exit Thread ThreadWatchDog\n");
}

} // namespace

const char *choose_login_uid(const GatewayConfig &config)
{
    return config.Tutk_Key != 0 && config.Tutk_UID[0] != '\0' ? config.Tutk_UID : config.ETutk_UID;
}

const char *tutk_login_uid()
{
    return choose_login_uid(g_uConfig);
}

void TunnelStatusCB(int error_code, int sid, void *arg)
{
    printf("<<<<<<<<<<<<<<<<<<<<<<<   >>>>>>>>>>>>>>>>>>>>>>>>>>>\n");
    if (error_code != P2PTUNNEL_ER_DISCONNECTED)
        return;
    if (tutk_sid_valid(sid))
        tutk_ch_data[sid].expire_time -= TUTK_LIVE_SECONDS;
    printf("SID[%d] TUNNEL_ER_DISCONNECTED Log file here!\n", sid);
    if (arg != nullptr)
        printf("MyArg = %s\n", static_cast<const char *>(arg));
}

int TunnelSessionInfoCB(P2PTunnelSessionInfo *info, void *arg)
{
    printf("TunnelSessionInfoCB trigger\n");
    if (arg != nullptr)
        printf("pArg = %s\n", static_cast<const char *>(arg));
    printf("[Client Session Info]\n");
    printf("  Connection Mode = %d, NAT type = %d\n", info->mode, info->nat_type);
    printf("  P2PTunnel Version = %X, SID = %d\n", info->p2ptunnel_version, info->sid);
    printf("  IP Address = %.*s:%d\n", static_cast<int>(strnlen(info->remote_ip, sizeof info->remote_ip)),
           info->remote_ip, info->remote_port);
    const int len = static_cast<int>(info->auth_data_len);
    if (len <= 0 || info->auth_data == nullptr)
        return -777;
    const std::string_view user = auth_field(info->auth_data, len, 0);
    const std::string_view passwd = auth_field(info->auth_data, len, kAuthFieldSize);
    printf("  Auth data length = %d, username = %.*s, passwd = %.*s\n", len, static_cast<int>(user.size()),
           user.data(), static_cast<int>(passwd.size()), passwd.data());
    if (user != p2psvc::kTunnelUser || passwd != p2psvc::kTunnelPassword)
        return -888;
    const int sid = info->sid;
    if (P2PTunnel_SetBufSize(sid, kSessionBufferBytes) < 0) {
        printf("P2PTunnel_SetBufSize error SID[%d]\n", sid);
        return 0;
    }
    new_tutk_channel_proc(sid);
    return 0;
}

int new_tutk_channel_proc(int sid)
{
    if (!tutk_sid_valid(sid))
        return -1;
    IOTCSessionCheckInfo check{};
    IOTC_Session_Check(sid, &check);
    static constexpr const char *kModes[] = {"P2P", "RLY", "LAN"};
    const int ip_len = static_cast<int>(strnlen(check.remote_ip, sizeof check.remote_ip));
    if (check.mode <= 2)
        printf("Client is from %.*s:%d[%.*s] Mode=%s\n", ip_len, check.remote_ip, check.remote_port, ip_len,
               check.remote_ip, kModes[check.mode]);
    printf("VPG [%d:%d:%d] Remote NAT[%d]\n", check.vpg_vid, check.vpg_pid, check.vpg_gid,
           check.remote_nat_type);

    // A new session on this SID: threads of the one before it end on their own.
    const std::uint32_t gen = ++tutk_session_gen[sid];
    {
        std::lock_guard lock(tutk_login_mutex);
        tutk_ch_t &s = tutk_ch_data[sid];
        s.device_id[0] = s.channel_id[0] = s.nick_name[0] = '\0';
    }
    start_detached_thread("livecheck", [sid, gen] { thread_livecheck(sid, gen); });
    if (auto sip_reader = session_handlers().sip_reader)
        start_detached_thread("tutkrxsipcmd", [sip_reader, sid, gen] { sip_reader(sid, gen); });
    start_detached_thread("tutkrxiotcmd", [sid, gen] { thread_tutkrxiotcmd(sid, gen); });
    start_detached_thread("tutkrxrtspcmd", [sid, gen] { thread_tutkrxrtspcmd(sid, gen); });
    start_detached_thread("tutkrxrezozozcmd", [sid, gen] { thread_tutkrxrezozozcmd(sid, gen); });
    start_detached_thread("tutkrxsshcmd", [sid, gen] { thread_tutkrxsshcmd(sid, gen); });
    return 0;
}

int tutk_init()
{
    snprintf(login_uid, sizeof login_uid, "%s", tutk_login_uid());
    IOTC_Set_Max_Session_Number(P2P_SESSIONS);
    P2PTunnelServer_GetStatus(TunnelStatusCB, callback_arg);
    printf("Tunnel Version[%X]\n", P2PTunnel_Version());
    printf("RDT Ver[%X]\n", RDT_GetRDTApiVer());
    const int rc = P2PTunnelServerInitialize(20);
    if (rc < 0) {
        printf("P2PTunnelServerInitialize error[%d]!\n", rc);
        return -1;
    }
    printf("P2PTunnelServerInitialize OK\n");
    start_detached_thread("Login", [] { thread_login(login_uid); });
    start_detached_thread("ThreadWatchDog", [] { tutk_ThreadWatchDog(); });
    // The per-session write locks are statically initialised (session_table.cpp)
    // so that they also exist when the service could not be initialised.
    return 0;
}

int new_tutk_avstream_proc(int sid)
{
    if (!tutk_sid_valid(sid))
        return 0;
    tutk_ch_t &s = tutk_ch_data[sid];
    // The LAN relay (loop thread) and the session's SIP reader may both switch
    // a call's media on: only the one that turns the flag from 0 to 1 starts
    // the reader, so a call never gets two readers.
    std::uint32_t off = 0;
    if (s.audio_on.compare_exchange_strong(off, 1)) {
        // A reader of the call before, still in its read, ends on this.
        const std::uint32_t gen = ++audio_reader_gen[sid];
        IOTC_Session_Channel_ON(sid, TUTK_CH_AUDIO);
        start_detached_thread("tutkrxaudiostream", [sid, gen] { thread_tutkrxaudiostream(sid, gen); });
    }
    off = 0;
    if (s.video_on.compare_exchange_strong(off, 1))
        IOTC_Session_Channel_ON(sid, TUTK_CH_VIDEO);
    return 0;
}

void del_tutk_avstream_proc(int sid)
{
    if (!tutk_sid_valid(sid))
        return;
    tutk_ch_t &s = tutk_ch_data[sid];
    s.audio_on = 0;
    IOTC_Session_Channel_OFF(sid, TUTK_CH_AUDIO);
    s.video_on = 0;
    IOTC_Session_Channel_OFF(sid, TUTK_CH_VIDEO);
}

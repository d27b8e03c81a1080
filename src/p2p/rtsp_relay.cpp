// The RTSP relay: an app's RTSP session with a LAN camera, relayed through
// the gateway. Requests come from the app's tunnel connection (loop thread)
// or as channel-5 packets (RTSP command worker); the camera's answers and
// media come back on the loop thread. Only the loop adds or removes loop
// events: other threads ask it with control datagrams to UDP 54816. Each
// session's record changes under rtsp_mutex[sid]; no thread holds that lock
// while it waits for the loop (event_del), so the loop never waits for it
// while the other waits for the loop.
#include "p2p/rtsp_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/tcp_client.h"
#include "core/unique_fd.h"
#include "p2p/ev_conn.h"
#include "p2p/lan_sockets.h"
#include "p2p/loop_handlers.h"
#include "p2p/relay_ports.h"
#include "p2p/rtsp_camera_data.h"
#include "p2p/rtsp_requests.h"
#include "p2p/rtsp_session.h"
#include "p2p/session_channels.h"
#include "p2p/ssh_ctrl.h"
#include "p2p/video_worker.h"
#include "p2psvc/p2p_service.h"

namespace {

constexpr int kTunnelReadMax = 1535;
constexpr int kAvReadMax = 1536;
constexpr int kCtrlTextMax = 32;
// Camera data queued for an app's tunnel: above the first mark the camera is
// no longer read (TCP then slows the camera, as a plain forwarder would)
// until the queue is down to the second; frames are dropped (and the video
// recovers at the next picture) only if the queue still grows past the last.
constexpr std::size_t kPauseBacklog = 1u << 20;
constexpr std::size_t kResumeBacklog = 512u << 10;
constexpr std::size_t kTunnelBacklog = 4u << 20;
// Largest reliable packet on channel 5 for camera replies without a tunnel.
constexpr int kChannelPacketMax = 1384;
constexpr int kReadsPerEvent = 32;
constexpr int kStateSetup = 2;
constexpr int kStatePlay = 3;
constexpr int kStatePlaying = 4;

// The app's tunnel connection of each session (loop thread only).
ev_conn_t *tunnel_conn[P2P_SESSIONS];
// Whether client_read_ev[sid] is on the loop, and whether it is off only
// until the app's tunnel has taken what is queued (loop thread only).
bool camera_watched[P2P_SESSIONS];
bool camera_paused[P2P_SESSIONS];

using Lock = std::unique_lock<std::mutex>;

void *sid_arg(int sid)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(sid));
}

// --- where the camera's data goes ------------------------------------------

int frame_to_app(int sid, const char *data, int len, bool start)
{
    ev_conn_t *conn = tunnel_conn[sid];
    if (conn == nullptr || conn->bev == nullptr)
        return 0; // requests came over channel 5: the media goes over UDP
    if (start && evbuffer_get_length(bufferevent_get_output(conn->bev)) > kTunnelBacklog)
        return -EAGAIN;
    return bufferevent_write(conn->bev, data, static_cast<std::size_t>(len)) == 0 ? 0 : -ENOMEM;
}

void reply_to_app(int sid, const char *data, int len)
{
    ev_conn_t *conn = tunnel_conn[sid];
    if (conn != nullptr && conn->bev != nullptr) {
        bufferevent_write(conn->bev, data, static_cast<std::size_t>(len));
        return;
    }
    // An app speaking RTSP on channel 5 gets the camera's answers there: it
    // needs the session the camera gave it to keep the stream alive and end it.
    for (int at = 0; at < len; at += kChannelPacketMax) {
        const int n = len - at < kChannelPacketMax ? len - at : kChannelPacketMax;
        if (IOTC_Session_Write_Reliable_NB(sid, data + at, n, TUTK_CH_RTSP) < 0) {
            printf("Tutk IOTC write data  Error![%d, %d]\n", sid, TUTK_CH_RTSP);
            break;
        }
    }
}

constexpr RtspAppOut kAppOut{frame_to_app, reply_to_app};

// --- helpers ------------------------------------------------------------------

std::string_view prefix_of(int sid)
{
    return {ipcam_cmpstr[sid], strnlen(ipcam_cmpstr[sid], sizeof ipcam_cmpstr[sid])};
}

bool line_has_method(int sid, std::string_view text, std::string_view method)
{
    return rtsp_method(text) == method && !prefix_of(sid).empty() &&
           text.find(std::string(method).append(" ").append(prefix_of(sid))) != std::string_view::npos;
}

// Rewrites the request for the camera and writes it there. A request that
// carries the app's digest keeps the URI the app signed everywhere but on
// the request line.
void forward(int sid, std::string_view text, int from_port = 0, int to_port = 0)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    const std::string_view method = rtsp_method(text);
    RtspRewrite how;
    how.line_only = rtsp_has_authorization(text) ||
                    (rtsp_pw_check[sid] && (method == "DESCRIBE" || method == "GET_PARAMETER"));
    how.from_port = from_port;
    how.to_port = to_port;
    static thread_local char out[RTSP_REQUEST_MAX + 512];
    const int n = rtsp_rewrite_request(text, prefix_of(sid), how, out, sizeof out);
    if (n < 0 || r.cam_fd <= 0)
        return;
    printf("[%d] ip:%s, port:%d\n%s\n", sid, r.cam_ip, r.cam_port, out);
    if (writes(r.cam_fd, out, n) < 0)
        printf("[%d] rtsp write to camera failed\n", sid);
}

void media_channels_on(int sid, bool quiet)
{
    tutk_ch_t &s = tutk_ch_data[sid];
    if (s.audio_on == 0) {
        s.audio_on = 2;
        IOTC_Session_Channel_ON(sid, TUTK_CH_AUDIO);
        if (!quiet)
            printf("AUDIO_CHANNEL IOTC_Session_Channel_ON\n");
    }
    if (s.video_on == 0) {
        s.video_on = 2;
        IOTC_Session_Channel_ON(sid, TUTK_CH_VIDEO);
        if (!quiet)
            printf("VIDEO_CHANNEL IOTC_Session_Channel_ON\n");
    }
}

// Opens the control socket of the session (kept when it is still open).
void open_ctrl(int sid)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    if (r.ctrl_fd > 0)
        return;
    int fd = -1;
    if (bind_udp_socket(&fd, RTSP_CTRL_SRC_PORT + sid) < 0) {
        printf("RTSP exit Port bind_udp_socket() failed\n");
        return;
    }
    r.ctrl_fd = fd;
}

void close_ctrl(int sid)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    if (r.ctrl_fd > 0)
        close(r.ctrl_fd);
    r.ctrl_fd = 0;
}

// Asks the loop to close the relay and closes the session's control socket;
// tag tells in the log which side asked.
void request_close(int sid, int tag)
{
    char text[kCtrlTextMax];
    snprintf(text, sizeof text, "RTSPCLOSE,%d", sid);
    printf("[%d]%s\n", tag, text);
    send_rtsp_ctrl_cmd(sid, text);
    close_ctrl(sid);
}

bool connect_camera(int sid)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    printf("[%d] ip:%s, port:%d\n", sid, r.cam_ip, r.cam_port);
    int fd = -1;
    if (ConnectTcpServer(r.cam_ip, r.cam_port, &fd) < 0) {
        printf("IPCAM %s:%d link Error\nSID[%d] rtsp Client disconnected.\n", r.cam_ip, r.cam_port, sid);
        return false;
    }
    r.cam_fd = fd;
    return true;
}

// Loop thread: stops reading the camera while the app's tunnel is backed up.
void pause_camera_if_backed_up(int sid)
{
    ev_conn_t *conn = tunnel_conn[sid];
    if (conn == nullptr || conn->bev == nullptr || !camera_watched[sid] ||
        evbuffer_get_length(bufferevent_get_output(conn->bev)) <= kPauseBacklog)
        return;
    event_del(&client_read_ev[sid]);
    camera_watched[sid] = false;
    camera_paused[sid] = true;
    // The write handler runs once the queue is down to the resume mark.
    bufferevent_setwatermark(conn->bev, EV_WRITE, kResumeBacklog, 0);
}

// Loop thread: stops watching and closes the camera connection.
void drop_camera_on_loop(int sid)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    camera_paused[sid] = false;
    if (camera_watched[sid]) {
        event_del(&client_read_ev[sid]);
        camera_watched[sid] = false;
    }
    if (r.cam_fd > 0)
        close(r.cam_fd);
    r.cam_fd = 0;
}

// Loop thread: the relay's part of ending the app's tunnel connection.
void release_tunnel(int sid)
{
    ev_conn_t *conn = tunnel_conn[sid];
    tunnel_conn[sid] = nullptr;
    tutk_rtsp_ch_data[sid].tunnel_fd = 0;
    ev_conn_release(conn);
}

// Loop thread: closes the relay (RTSPCLOSE). Caller holds the lock.
void close_relay(int sid)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    const int state = r.state;
    if (state > kStateSetup && r.app_teardown == 0 && r.cam_fd > 0)
        sendTeardown(sid, r.cam_fd);
    printf("==== Rtsp Event del[%d] ====\n", sid);
    drop_camera_on_loop(sid);
    r.state = 0;
    r.setup_audio = 0;
    r.cam_addr = 0;
    r.cam_vport = 0;
    r.cam_aport = 0;
    r.app_teardown = 0;
    rtsp_camera_reset(sid);
    // Only a relay that switched the session's media on switches it off: an
    // idle relay must not cut the media of a call on the same session.
    if (state > kStateSetup)
        del_tutk_avstream_proc(sid);
}

// Loop thread: the camera has gone. Stop watching it now (the loop would
// call again for the closed connection until the close is handled), tell
// the loop to close the relay, and tell the app.
void camera_gone(int sid)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    event_del(&client_read_ev[sid]);
    camera_watched[sid] = false;
    camera_paused[sid] = false;
    request_close(sid, 2);
    printf("Rtsp Client TCP close\n");
    r.close_req = 1;
    if (tunnel_conn[sid] != nullptr)
        release_tunnel(sid);
}

// --- the app's requests --------------------------------------------------------

// The app's requests arrive on its tunnel connection or as channel-5 packets;
// one state machine serves both. A path says what differs: how the camera
// connection of a new relay is opened, what a PLAY also tells the app, and
// whether the media channels are switched on with log lines.
template <class Path>
void relay_request(int sid, std::string_view text, Path &path)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    const std::string_view method = rtsp_method(text);
    if (method.empty())
        return;
    snprintf(cur_rtsp_cmd[sid], sizeof cur_rtsp_cmd[sid], "%.*s", static_cast<int>(method.size()), method.data());
    printf("[[[[ %s %d ]]]]\n%.*s\n", cur_rtsp_cmd[sid], static_cast<int>(r.state),
           static_cast<int>(text.size()), text.data());

    switch (r.state) {
    case 0: {
        if (!isOptions(sid, text, Path::kOptionsPort))
            return;
        r.interleaved = 0;
        path.drop_camera(sid);
        rtsp_camera_reset(sid);
        open_ctrl(sid);
        if (!path.connect(sid))
            return;
        char open_text[kCtrlTextMax];
        snprintf(open_text, sizeof open_text, "RTSPOPEN,%d", sid);
        send_rtsp_ctrl_cmd(sid, open_text);
        filecreate_flg.store(1);
        rtsp_pw_check[sid] = 0;
        forward(sid, text);
        break;
    }
    case 1:
        if (isDescribe(sid, text))
            forward(sid, text);
        break;
    case 2: {
        const bool audio = r.setup_audio != 0;
        if (audio ? isSetup_Audio(sid, text) : isSetup_Video(sid, text)) {
            const int app_port = audio ? r.app_aport : r.app_vport;
            forward(sid, text, app_port, audio ? def_audioport[sid] : def_videoport[sid]);
        }
        break;
    }
    case kStatePlay: {
        const bool play = isPlay(sid, text) != 0;
        if (play || line_has_method(sid, text, "SETUP")) {
            if (play)
                path.playing(sid);
            forward(sid, text);
            if (!r.interleaved)
                media_channels_on(sid, Path::kQuiet);
        }
        break;
    }
    case kStatePlaying:
        if (isTeardown(sid, text)) {
            forward(sid, text);
            if (Path::kMarksTeardown)
                r.app_teardown = 1;
        } else if (isGetParameter(sid, text) || isPause(sid, text) || line_has_method(sid, text, "OPTIONS") ||
                   isPlay(sid, text)) {
            forward(sid, text);
        }
        break;
    default:
        break;
    }
}

// Requests on the app's tunnel connection (loop thread, lock held).
struct TunnelPath {
    static constexpr int kOptionsPort = RTSP_TUNNEL_URL_PORT;
    static constexpr bool kQuiet = false;
    static constexpr bool kMarksTeardown = true;

    ev_conn_t *conn;
    bool released = false;

    static void drop_camera(int sid) { drop_camera_on_loop(sid); }

    // A camera that cannot be reached twice ends the app's connection.
    bool connect(int sid)
    {
        tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
        if (!connect_camera(sid) && !connect_camera(sid)) {
            if (tunnel_conn[sid] == conn)
                tunnel_conn[sid] = nullptr;
            if (r.tunnel_fd == conn->fd)
                r.tunnel_fd = 0;
            ev_conn_release(conn);
            r.close_req = 1;
            released = true;
            return false;
        }
        r.vrecover = 0;
        if (tunnel_conn[sid] != nullptr && tunnel_conn[sid] != conn)
            release_tunnel(sid);
        tunnel_conn[sid] = conn;
        r.tunnel_fd = conn->fd;
        return true;
    }

    static void playing(int) {}
};

// Requests as channel-5 packets (RTSP command worker, lock held).
struct ChannelPath {
    static constexpr int kOptionsPort = 54784;
    static constexpr bool kQuiet = true;
    static constexpr bool kMarksTeardown = false;

    Lock &lock;

    void drop_camera(int sid)
    {
        tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
        r.app_teardown = 0;
        if (r.cam_fd <= 0)
            return;
        // A camera connection left from an OPTIONS nobody answered: the
        // loop must stop watching it before it is closed, and the loop may
        // be waiting for this lock in its read handler.
        const int old_fd = r.cam_fd;
        lock.unlock();
        event_del(&client_read_ev[sid]);
        lock.lock();
        if (r.cam_fd == old_fd) {
            close(old_fd);
            r.cam_fd = 0;
        }
    }

    static bool connect(int sid) { return connect_camera(sid); }

    // The app learns which of its ports the camera's media goes to.
    static void playing(int sid)
    {
        const tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
        char device_id[sizeof tutk_ch_data[0].device_id];
        tutk_copy_device_id(sid, device_id, sizeof device_id);
        char ports[96];
        const int n = snprintf(ports, sizeof ports, "%s-V:%d@A:%d", device_id, static_cast<int>(r.app_vport),
                               static_cast<int>(r.app_aport));
        IOTC_Session_Write_Reliable_NB(sid, ports, n, TUTK_CH_LIVE);
    }
};

// Returns false when the tunnel connection was released.
bool p2p_tunnel_rtsp_cmd_pars(int sid, ev_conn_t *conn, std::string_view text)
{
    TunnelPath path{conn};
    relay_request(sid, text, path);
    return !path.released;
}

// Length of the request at the start of data (headers and body), 0 while it
// is incomplete; -1 for bytes that cannot be a request the relay takes.
int request_length(std::string_view data)
{
    const std::string_view head = data.substr(0, RTSP_REQUEST_MAX);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return data.size() >= static_cast<std::size_t>(RTSP_REQUEST_MAX) ? -1 : 0;
    long body = 0;
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at < end; at = head.find('\n', at + 1)) {
        if (end - at > 15 && strncasecmp(head.data() + at + 1, "Content-Length:", 15) == 0) {
            body = strtol(std::string(head.substr(at + 16, end - at)).c_str(), nullptr, 10);
            break;
        }
    }
    const long total = static_cast<long>(end) + 4 + (body > 0 && body <= RTSP_REQUEST_MAX ? body : 0);
    if (body > RTSP_REQUEST_MAX || total > RTSP_REQUEST_MAX)
        return static_cast<int>(end) + 4; // the headers alone; the body is skipped as junk
    return total <= static_cast<long>(data.size()) ? static_cast<int>(total) : 0;
}

void viewer_rtcp(int sid, const char *frame, int len)
{
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    if (r.cam_fd > 0 && writes(r.cam_fd, frame, len) < 0)
        printf("[%d] rtsp write to camera failed\n", sid);
    printf("Fm:Viewer RTCP channel:%d, len:%d, type:%d\n", static_cast<uint8_t>(frame[1]), len,
           len > 5 ? static_cast<uint8_t>(frame[5]) : 0);
}

} // namespace

// --- loop handlers ----------------------------------------------------------------

void rtsp_buffered_on_read(bufferevent *bev, ev_conn_t *conn)
{
    const int sid = conn->index;
    if (!tutk_sid_valid(sid))
        return;
    evbuffer *input = bufferevent_get_input(bev);
    for (;;) {
        const std::size_t avail = evbuffer_get_length(input);
        if (avail == 0)
            return;
        const char *p = reinterpret_cast<const char *>(evbuffer_pullup(input, avail < 4 ? -1 : 4));
        if (p == nullptr)
            return;
        if (p[0] == '$') {
            // Interleaved RTCP of the app's player, for the camera.
            if (avail < 4)
                return;
            const std::size_t total = 4 + ((static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]));
            if (avail < total)
                return;
            p = reinterpret_cast<const char *>(evbuffer_pullup(input, static_cast<ev_ssize_t>(total)));
            {
                Lock lock(rtsp_mutex[sid]);
                viewer_rtcp(sid, p, static_cast<int>(total));
            }
            evbuffer_drain(input, total);
            continue;
        }
        const std::size_t window = avail < static_cast<std::size_t>(RTSP_REQUEST_MAX) ? avail : RTSP_REQUEST_MAX;
        p = reinterpret_cast<const char *>(evbuffer_pullup(input, static_cast<ev_ssize_t>(window)));
        const int n = request_length(std::string_view(p, window));
        if (n == 0)
            return;
        if (n < 0) {
            printf("\nSID[%d][len:%d]\n\n", sid, static_cast<int>(window));
            evbuffer_drain(input, window);
            continue;
        }
        printf("\nSID[%d][len:%d]\n\n", sid, n);
        bool open = true;
        {
            // The request as text: the camera gets exactly these bytes rewritten.
            static thread_local char request[RTSP_REQUEST_MAX + 1];
            std::memcpy(request, p, static_cast<std::size_t>(n));
            request[n] = '\0';
            evbuffer_drain(input, static_cast<std::size_t>(n));
            Lock lock(rtsp_mutex[sid]);
            open = p2p_tunnel_rtsp_cmd_pars(sid, conn, std::string_view(request, static_cast<std::size_t>(n)));
        }
        if (!open)
            return;
    }
}

void rtsp_buffered_on_write(bufferevent *, ev_conn_t *conn)
{
    const int sid = conn->index;
    if (!tutk_sid_valid(sid) || tunnel_conn[sid] != conn || !camera_paused[sid])
        return;
    Lock lock(rtsp_mutex[sid]);
    camera_paused[sid] = false;
    if (tutk_rtsp_ch_data[sid].cam_fd > 0 && !camera_watched[sid])
        camera_watched[sid] = event_add(&client_read_ev[sid], nullptr) == 0;
}

void rtsp_buffered_on_error(bufferevent *, short what, ev_conn_t *conn)
{
    const int sid = conn->index;
    printf("rtsp_buffered_on_error\n\n");
    if (what & BEV_EVENT_EOF)
        printf("SID[%d] rtsp Client disconnected.\n", sid);
    else
        printf("rtsp Client socket error, disconnecting.\n");
    if (tutk_sid_valid(sid) && tunnel_conn[sid] == conn) {
        Lock lock(rtsp_mutex[sid]);
        tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
        if (r.ctrl_fd > 0)
            request_close(sid, 3);
        tunnel_conn[sid] = nullptr;
        r.tunnel_fd = 0;
        // A camera held back for this tunnel is read again.
        if (camera_paused[sid] && r.cam_fd > 0) {
            camera_paused[sid] = false;
            camera_watched[sid] = event_add(&client_read_ev[sid], nullptr) == 0;
        }
        printf("Rtsp Client %d TCP close\n", sid);
    }
    ev_conn_release(conn);
}

void rtsp_av_buffered_on_read(bufferevent *bev, ev_conn_t *conn)
{
    char buf[kAvReadMax];
    std::size_t n;
    while ((n = bufferevent_read(bev, buf, sizeof buf)) > 0)
        printf("\nRtsp AV SID[%d][len:%d]\n\n", conn->index, static_cast<int>(n));
}

void rtsp_av_buffered_on_write(bufferevent *, ev_conn_t *) {}

void rtsp_av_buffered_on_error(bufferevent *, short what, ev_conn_t *conn)
{
    const int sid = conn->index;
    printf("rtsp_av_buffered_on_error\n\n");
    if (what & BEV_EVENT_EOF)
        printf("Rtsp AV SID[%d] rtsp Client disconnected.\n", sid);
    else
        printf("Rtsp AV Client socket error, disconnecting.\n");
    if (tutk_sid_valid(sid) && tutk_rtsp_ch_data[sid].av_fd == conn->fd)
        tutk_rtsp_ch_data[sid].av_fd = 0;
    ev_conn_release(conn);
    printf("Rtsp AV Client %d TCP close\n", sid);
}

void on_rtspclient_read(int fd, short, void *arg)
{
    const int sid = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (!tutk_sid_valid(sid))
        return;
    Lock lock(rtsp_mutex[sid]);
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    if (fd != r.cam_fd) {
        // A connection the relay no longer uses.
        if (camera_watched[sid]) {
            event_del(&client_read_ev[sid]);
            camera_watched[sid] = false;
        }
        return;
    }
    // A busy camera fills the buffer many times over between two turns of
    // the loop: several reads per turn, each without waiting, as long as the
    // app's tunnel takes the data.
    for (int turn = 0; turn < kReadsPerEvent && camera_watched[sid]; ++turn) {
        int &off = rtsp_offset[sid];
        if (off < 0 || off >= RTSP_BUF_USE)
            rtsp_camera_reset(sid);
        const ssize_t n =
            recv(fd, rtsp_buf[sid] + off, static_cast<std::size_t>(RTSP_BUF_USE - off), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            camera_gone(sid);
            return;
        }
        off += static_cast<int>(n);
        rtsp_camera_bytes(sid, kAppOut);
        pause_camera_if_backed_up(sid);
    }
}

void rtspctrl_cb(int fd, short, void *)
{
    char text[kCtrlTextMax + 1];
    const int n = recv_lan_datagram(fd, text, kCtrlTextMax, nullptr);
    if (n <= 0)
        return;
    text[n] = '\0';
    const std::string_view cmd(text, static_cast<std::size_t>(n));
    const auto comma = cmd.find(',');
    if (comma == std::string_view::npos || comma + 1 >= cmd.size())
        return;
    const int sid = cmd[comma + 1] - '0';
    if (!tutk_sid_valid(sid))
        return;
    const std::string_view name = cmd.substr(0, comma);
    if (name == "RTSPOPEN") {
        Lock lock(rtsp_mutex[sid]);
        tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
        if (r.cam_fd <= 0)
            return;
        printf("Rtsp Event add[%d]\n", sid);
        camera_paused[sid] = false;
        if (camera_watched[sid])
            event_del(&client_read_ev[sid]);
        event_set(&client_read_ev[sid], r.cam_fd, EV_READ | EV_PERSIST, on_rtspclient_read, sid_arg(sid));
        camera_watched[sid] = event_add(&client_read_ev[sid], nullptr) == 0;
        if (!camera_watched[sid])
            printf("Rtsp ctrl cmd [%d] event_add() failed\n", sid);
    } else if (name == "RTSPCLOSE") {
        Lock lock(rtsp_mutex[sid]);
        close_relay(sid);
    } else if (name == "SSHOPEN" || name == "SSHCLOSE") {
        ssh_ctrl_cmd(sid, name == "SSHOPEN");
    }
}

// --- other threads ------------------------------------------------------------------

void send_ctrl_datagram(int fd, const char *text)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(RTSP_CTRL_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::size_t len = strnlen(text, kCtrlTextMax);
    if (fd > 0) {
        sendto(fd, text, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        return;
    }
    UniqueFd passing(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (passing.valid())
        sendto(passing.get(), text, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void send_rtsp_ctrl_cmd(int sid, const char *text)
{
    send_ctrl_datagram(tutk_sid_valid(sid) ? tutk_rtsp_ch_data[sid].ctrl_fd : 0, text);
}

void sendTeardown(int sid, int fd)
{
    const tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    char text[512];
    const int n = snprintf(text, sizeof text,
                           "TEARDOWN %s\r\nCSeq: 1234\r\nUser-Agent: Lavf55.44.100\r\nSession: %s\r\n\r\n",
                           r.play_url, r.session_id);
    if (n <= 0 || n >= static_cast<int>(sizeof text))
        return;
    printf("%s", text);
    (void)writes(fd, text, n);
}

void rtsp_relay_init()
{
    for (int sid = 0; sid < P2P_SESSIONS; ++sid) {
        Lock lock(rtsp_mutex[sid]);
        tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
        r.cam_ip[0] = '\0';
        r.cam_addr = 0;
        r.state = 0;
        r.setup_audio = 0;
        r.cam_fd = 0;
        r.tunnel_fd = 0;
        r.app_teardown = 0;
        r.close_req = 0;
        rtsp_camera_reset(sid);
    }
}

void rtsp_channel_request(int sid, const char *text, int len)
{
    if (!tutk_sid_valid(sid) || len <= 0)
        return;
    const std::string_view request(text, static_cast<std::size_t>(len));
    if (request == "RTSPCLOSE") {
        Lock lock(rtsp_mutex[sid]);
        request_close(sid, 1);
        return;
    }
    p2p_rtsp_cmd_pars(sid, request);
}

void p2p_rtsp_cmd_pars(int sid, std::string_view text)
{
    Lock lock(rtsp_mutex[sid]);
    ChannelPath path{lock};
    relay_request(sid, text, path);
}

void rtsp_relay_logout(int sid)
{
    if (!tutk_sid_valid(sid))
        return;
    // The loop must stop watching the camera before its descriptor is closed
    // and its number can be handed out again; event_del waits for a running
    // read handler, which may need the lock, so it is called without it.
    Lock lock(rtsp_mutex[sid]);
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    if (r.cam_fd > 0) {
        lock.unlock();
        event_del(&client_read_ev[sid]);
        lock.lock();
    }
    if (r.ctrl_fd > 0) {
        close(r.ctrl_fd);
        r.ctrl_fd = 0;
    }
    if (r.cam_fd > 0) {
        close(r.cam_fd);
        r.cam_fd = 0;
        printf("==== Rtsp Event del[%d] ====\n", sid);
    }
    r.state = 0;
    r.setup_audio = 0;
    r.cam_addr = 0;
    r.cam_vport = 0;
    r.cam_aport = 0;
}

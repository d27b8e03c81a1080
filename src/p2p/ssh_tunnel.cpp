// The SSH tunnel: an app reaches the gateway's own SSH server (127.0.0.1:22)
// through its session. The app opens and closes the tunnel with "SSHOPEN" /
// "SSHCLOSE" in its heartbeats and sends the raw bytes on channel 7.
//
// Two threads share the work. The SSH worker (thread_lantxSshcmd) takes the
// records of the SSH ring in order: it makes and ends the connections and
// writes the app's bytes to the server. The event loop watches each
// connection and writes what the server says to the app on channel 7.
//
// Who owns what: the worker alone opens a connection and writes to it; the
// loop alone watches it and closes it. The worker hands each change to the
// loop through a short per-session list of steps (open this descriptor, close
// that one) and then sends the control datagram "SSHOPEN,%d" or
// "SSHCLOSE,%d" to UDP 54816; the loop, on either datagram, carries out all
// the steps listed for the session, in order. So a descriptor is closed only
// after the worker has stopped writing to it and after the loop has stopped
// watching it, however the datagrams and steps interleave.
//
// A server that closes its end (or stops taking data) ends the tunnel: the
// loop stops watching the connection and flags it, the worker then closes the
// tunnel as an "SSHCLOSE" would and tells the app "[sid]id-SSHCLOSE" on
// channel 3, so that the person's ssh ends instead of hanging. A session that
// ends has its tunnel closed the same way, so a later session on its SID
// starts with none.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <event.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/detached_thread.h"
#include "core/tcp_client.h"
#include "core/unique_fd.h"
#include "p2p/lan_sockets.h"
#include "p2p/rtsp_relay.h"
#include "p2p/session_channels.h"
#include "p2p/session_table.h"
#include "p2p/ssh_cmd_queue.h"
#include "p2p/ssh_ctrl.h"
#include "p2psvc/p2p_service.h"
#include "p2psvc/result_codes.h"

namespace {

constexpr const char *kServerIp = "127.0.0.1";
constexpr int kServerPort = 22;
constexpr int kConnectTimeoutMs = 2000;
// A server that takes nothing for this long is taken for gone.
constexpr int kSendTimeoutSec = 10;
// Largest reliable write on a P2P channel.
constexpr int kAppPacketMax = 1384;
constexpr int kCtrlTextMax = 32;
constexpr int kReadsPerEvent = 8;
// While the app's send queue is full, the loop tries again this often.
constexpr int kRetryUs = 20 * 1000;

// --- worker thread only ------------------------------------------------------

int ssh_tcp_fd[P2P_SESSIONS];
int sshctrl_udp_fd[P2P_SESSIONS];
// An "SSHOPEN" was taken and no "SSHCLOSE" since (also when the connection
// attempt failed: later "SSHOPEN"s wait for an "SSHCLOSE").
bool tunnel_on[P2P_SESSIONS];
// Number of the session's current connection; each connection gets a new one.
std::uint32_t conn_serial[P2P_SESSIONS];
std::uint32_t next_serial = 1;

// --- worker to loop -------------------------------------------------------------

struct LoopStep {
    bool open = false;
    int fd = -1;
    std::uint32_t serial = 0;
};

// Steps the loop has not carried out yet. An open is always followed by its
// close before the next open, so a few places are plenty; an open that finds
// fewer than two free is given up by the worker.
struct StepList {
    std::mutex mutex;
    std::array<LoopStep, 6> steps;
    int count = 0;
};
StepList loop_steps[P2P_SESSIONS];

// --- loop to worker ------------------------------------------------------------

// Serial of a connection the server ended (0: none).
std::atomic<std::uint32_t> server_gone[P2P_SESSIONS];
std::atomic<bool> session_gone[P2P_SESSIONS];

// --- loop thread only ------------------------------------------------------------

struct LoopConn {
    int fd = -1;
    std::uint32_t serial = 0;
    bool watched = false;
    bool retry_armed = false;
    int pending = 0; // bytes of buf the app's send queue did not take yet
    std::array<char, kAppPacketMax> buf{};
};
LoopConn loop_conn[P2P_SESSIONS];
event ssh_read_ev[P2P_SESSIONS];
event ssh_retry_ev[P2P_SESSIONS];

void *sid_arg(int sid)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(sid));
}

int arg_sid(void *arg)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

// --- worker ----------------------------------------------------------------------------

void send_ssh_ctrl_cmd(int sid, const char *text)
{
    send_ctrl_datagram(sshctrl_udp_fd[sid], text);
}

void send_ctrl(int sid, const char *name)
{
    char text[kCtrlTextMax];
    snprintf(text, sizeof text, "%s,%d", name, sid);
    send_ssh_ctrl_cmd(sid, text);
}

bool hand_to_loop(int sid, const LoopStep &step)
{
    StepList &l = loop_steps[sid];
    std::lock_guard lock(l.mutex);
    const int room = static_cast<int>(l.steps.size()) - l.count;
    if (room < (step.open ? 2 : 1))
        return false;
    l.steps[static_cast<std::size_t>(l.count++)] = step;
    return true;
}

void open_tunnel(int sid)
{
    if (tunnel_on[sid])
        return;
    tunnel_on[sid] = true;
    int ctrl = -1;
    if (bind_udp_socket(&ctrl, RTSP_CTRL_SRC_PORT + sid) < 0)
        printf("RTSP exit Port bind_udp_socket() failed\n");
    sshctrl_udp_fd[sid] = ctrl;
    printf("[%d] SSH tcp connect. ip:%s, port:%d\n", sid, kServerIp, kServerPort);
    UniqueFd conn = connect_tcp(kServerIp, kServerPort, kConnectTimeoutMs);
    if (!conn.valid())
        return;
    const timeval limit{kSendTimeoutSec, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::uint32_t serial = next_serial++;
    if (!hand_to_loop(sid, {true, conn.get(), serial}))
        return; // the loop is far behind: as if the server had not answered
    ssh_tcp_fd[sid] = conn.release();
    conn_serial[sid] = serial;
    send_ctrl(sid, "SSHOPEN");
}

void close_tunnel(int sid)
{
    if (ssh_tcp_fd[sid] >= 0) {
        // Always room for a close: an open leaves a place for it.
        hand_to_loop(sid, {false, ssh_tcp_fd[sid], conn_serial[sid]});
        ssh_tcp_fd[sid] = -1;
        conn_serial[sid] = 0;
    }
    send_ctrl(sid, "SSHCLOSE");
    if (sshctrl_udp_fd[sid] >= 0)
        close(sshctrl_udp_fd[sid]);
    sshctrl_udp_fd[sid] = -1;
    tunnel_on[sid] = false;
}

// Tells the app that the server ended its tunnel, in the shape of the
// relay's close notice.
void tell_app_closed(int sid)
{
    char device_id[sizeof tutk_ch_data[0].device_id];
    tutk_copy_device_id(sid, device_id, sizeof device_id);
    char text[64];
    const int n = snprintf(text, sizeof text, "[%d]%s-SSHCLOSE", sid, device_id);
    printf("===> Send SSH close cmd : %s\n", text);
    if (IOTC_Session_Write_Reliable_NB(sid, text, n, TUTK_CH_LIVE) < 0)
        printf("Tutk IOTC write data  Error![%d, %d]\n", sid, TUTK_CH_LIVE);
}

void server_closed(int sid)
{
    printf("[%d] SSH server closed the tunnel.\n", sid);
    close_tunnel(sid);
    tell_app_closed(sid);
}

// Tunnels the loop or the watchdog asked to close.
void close_finished_tunnels()
{
    for (int sid = 0; sid < P2P_SESSIONS; ++sid) {
        const std::uint32_t gone = server_gone[sid].exchange(0);
        const bool ended = session_gone[sid].exchange(false);
        if (ended && tunnel_on[sid])
            close_tunnel(sid);
        else if (gone != 0 && gone == conn_serial[sid])
            server_closed(sid);
    }
}

bool is_command(const char *buf, int len, const char *word)
{
    return (len == 7 || len == 8) && strcmp(buf, word) == 0;
}

void handle_record(int sid, const char *buf, int len)
{
    if (is_command(buf, len, "SSHOPEN")) {
        open_tunnel(sid);
        return;
    }
    if (is_command(buf, len, "SSHCLOSE")) {
        close_tunnel(sid);
        return;
    }
    const int fd = ssh_tcp_fd[sid];
    if (fd < 0)
        return; // no tunnel: the bytes have nowhere to go
    const int n = writes(fd, buf, len);
    if (n < 0) {
        server_closed(sid);
        return;
    }
    printf("Send ssh data len:%d, FD:%d, ch:%d\n", n, fd, sid);
}

void thread_lantxSshcmd()
{
    printf("Start Thread thread_lantxSshcmd\n");
    static std::array<char, SSH_CMD_Q_SIZE + 1> buf;
    for (;;) {
        ssh_cmd_wait();
        int sid = 0;
        const int len = pop_SshCmdQ(&sid, buf.data());
        // After the pop: a close asked for before this record was queued is
        // seen now and done first.
        close_finished_tunnels();
        if (len > 0)
            handle_record(sid, buf.data(), len);
    }
}

// --- loop ---------------------------------------------------------------------------------

void stop_watching(int sid)
{
    LoopConn &c = loop_conn[sid];
    if (c.watched)
        event_del(&ssh_read_ev[sid]);
    if (c.retry_armed)
        event_del(&ssh_retry_ev[sid]);
    c.watched = false;
    c.retry_armed = false;
}

void watch(int sid)
{
    LoopConn &c = loop_conn[sid];
    event_set(&ssh_read_ev[sid], c.fd, EV_READ | EV_PERSIST, on_sshclient_read, sid_arg(sid));
    c.watched = event_add(&ssh_read_ev[sid], nullptr) == 0;
}

// The server ended the connection, or the app can no longer be written to:
// the worker closes the tunnel (the descriptor stays open until it says so).
void connection_ended(int sid)
{
    stop_watching(sid);
    server_gone[sid].store(loop_conn[sid].serial);
    ssh_cmd_wake();
}

// Writes to the app what waits in the connection's buffer. False while the
// app's send queue is full: reading then stops and a timer tries again.
bool flush_to_app(int sid)
{
    LoopConn &c = loop_conn[sid];
    if (c.pending == 0)
        return true;
    const int rc = IOTC_Session_Write_Reliable_NB(sid, c.buf.data(), c.pending, TUTK_CH_SSH);
    if (p2psvc::queue_refused(rc)) {
        if (c.watched)
            event_del(&ssh_read_ev[sid]);
        c.watched = false;
        timeval tv{0, kRetryUs};
        c.retry_armed = evtimer_add(&ssh_retry_ev[sid], &tv) == 0;
        return false;
    }
    // Written, or the session is gone (the watchdog then closes the tunnel).
    c.pending = 0;
    return true;
}

void on_ssh_retry(int, short, void *arg)
{
    const int sid = arg_sid(arg);
    LoopConn &c = loop_conn[sid];
    c.retry_armed = false;
    if (c.fd < 0 || !flush_to_app(sid))
        return;
    watch(sid);
}

void carry_out_step(int sid, const LoopStep &step)
{
    LoopConn &c = loop_conn[sid];
    if (step.open) {
        if (c.fd >= 0) {
            // Cannot happen while the worker lists a close before each open.
            stop_watching(sid);
            close(c.fd);
        }
        c.fd = step.fd;
        c.serial = step.serial;
        c.pending = 0;
        printf("SSH Event add[%d]\n", sid);
        evtimer_set(&ssh_retry_ev[sid], on_ssh_retry, sid_arg(sid));
        watch(sid);
        if (!c.watched)
            printf("SSH ctrl cmd [%d] event_add() failed\n", sid);
        return;
    }
    if (c.fd != step.fd || c.serial != step.serial)
        return;
    printf("SSH Event del[%d]\n", sid);
    stop_watching(sid);
    close(c.fd);
    c.fd = -1;
    c.serial = 0;
    c.pending = 0;
    printf("[%d] SSH tcp close.\n", sid);
}

} // namespace

int SshCmd_init()
{
    static std::once_flag started;
    int result = 0;
    std::call_once(started, [&result] {
        for (int sid = 0; sid < P2P_SESSIONS; ++sid) {
            ssh_tcp_fd[sid] = -1;
            sshctrl_udp_fd[sid] = -1;
        }
        if (start_detached_thread("lantxSshcmd", [] { thread_lantxSshcmd(); }) < 0) {
            fprintf(stderr, "Init SSHCmd Sem error!\n");
            result = -1;
        }
    });
    return result;
}

void ssh_session_ended(int sid)
{
    if (!tutk_sid_valid(sid))
        return;
    session_gone[sid].store(true);
    ssh_cmd_wake();
}

void ssh_ctrl_cmd(int sid, bool /*open*/)
{
    if (!tutk_sid_valid(sid))
        return;
    // Whichever datagram came, the steps listed so far are due, in order.
    std::array<LoopStep, 6> steps;
    int count = 0;
    {
        StepList &l = loop_steps[sid];
        std::lock_guard lock(l.mutex);
        count = l.count;
        std::copy(l.steps.begin(), l.steps.begin() + count, steps.begin());
        l.count = 0;
    }
    for (int i = 0; i < count; ++i)
        carry_out_step(sid, steps[static_cast<std::size_t>(i)]);
}

void on_sshclient_read(int fd, short, void *arg)
{
    const int sid = arg_sid(arg);
    if (!tutk_sid_valid(sid))
        return;
    LoopConn &c = loop_conn[sid];
    if (fd != c.fd || c.pending != 0)
        return;
    for (int turn = 0; turn < kReadsPerEvent && c.watched; ++turn) {
        const ssize_t n = recv(fd, c.buf.data(), c.buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            connection_ended(sid);
            return;
        }
        c.pending = static_cast<int>(n);
        if (!flush_to_app(sid))
            return;
    }
}

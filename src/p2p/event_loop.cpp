// The LAN event loop. One thread binds the port map in a fixed order, hangs a
// handler on each socket and dispatches until the process ends; every
// handler runs on this thread. The order matters to the peers: SIP first, the
// CMS ports before the discovery broadcasts go out, media last.
//
// Two things reach the loop's events from other threads: the push code arms
// the push timer from its own thread, and the session watchdog deletes a
// camera's read event. Both are made safe by libevent's pthread support
// (evthread_use_pthreads before the base exists): the base then takes its own
// lock around every event_add/event_del and wakes the dispatching thread, and
// event_del from another thread waits for a running handler of that event.
#include "p2p/event_loop.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/detached_thread.h"
#include "core/unique_fd.h"
#include "p2p/lan_sockets.h"
#include "p2p/loop_handlers.h"
#include "p2p/relay_ports.h"

std::atomic<int> lansipcmd_fd{-1};
event sip_ev;
int rtspctrl_fd = -1;
event rtspctrl_ev;
int iotrtsp_fd[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
event rtsp_ev_accept[16];
int cmscmd_tcp_fd = -1;
event ev_tcp_cmscmd;
int cmsiotmcmd_tcp_fd = -1;
event ev_tcp_iotmcmscmd;
int cmscmd_udp_fd = -1;

int cms_udp_fd()
{
    return std::atomic_ref<int>(cmscmd_udp_fd).load();
}
event ev_udp_cmscmd;
event audio_ev[P2P_SESSIONS];
event video_ev[P2P_SESSIONS];
event clockevent;

namespace {

constexpr int kSipPort = 5061;
constexpr int kRtspCtrlPort = 54816;
constexpr int kIotRtspPort = 54784;
constexpr int kIotRtspAvPort = 54816;
constexpr int kTcpCmsPort = 53504;
constexpr int kTcpIotmCmsPort = 54544;
constexpr int kUdpCmsPort = 57600;
constexpr int kRtspPorts = 8;

// Written once by start-up, before the loop thread exists.
LoopHandlers upper;

// What a port without a handler does: read and drop, accept and close.
void drain_datagram(int fd, short, void *)
{
    std::array<char, 1536> buf;
    (void)recv_lan_datagram(fd, buf.data(), static_cast<int>(buf.size()), nullptr);
}
void close_connection(int fd, short, void *)
{
    char peer_ip[INET_ADDRSTRLEN];
    ev_conn_release(ev_conn_accept(fd, peer_ip));
}
void no_timer(int, short, void *) {}

LoopEventHandler or_default(LoopEventHandler handler, LoopEventHandler fallback)
{
    return handler != nullptr ? handler : fallback;
}

// Set once clockevent has been given its handler; add_clockevent refuses
// before that so that no thread arms an event the loop does not know.
std::atomic<bool> clockevent_ready{false};

void *index_arg(int i)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(i));
}

// Hangs a persistent read handler on fd; 0 or the event_add result.
int watch(event *ev, int fd, void (*cb)(int, short, void *), void *arg)
{
    event_set(ev, fd, EV_READ | EV_PERSIST, cb, arg);
    return event_add(ev, nullptr);
}

// Steps 4 and 5 differ only in ports, index offset and texts.
bool bind_rtsp_ports(int first_port, int index_base, const char *bind_fail, const char *add_fail)
{
    for (int i = 0; i < kRtspPorts; ++i) {
        int slot = index_base + i;
        if (bind_tcp_socket(&iotrtsp_fd[slot], first_port + i) < 0) {
            printf(bind_fail, i);
            return false;
        }
        if (watch(&rtsp_ev_accept[slot], iotrtsp_fd[slot], on_rtsp_accept, index_arg(slot)) < 0)
            printf(add_fail, i);
    }
    return true;
}

} // namespace

void set_loop_handlers(const LoopHandlers &handlers)
{
    upper = handlers;
}

const LoopHandlers &loop_handlers()
{
    return upper;
}

event_base *lan_event_base_new()
{
    if (evthread_use_pthreads() < 0)
        return nullptr;
    event_base *base = event_init();
    ev_conn_use_base(base);
    return base;
}

void libevent_proc()
{
    event_base *base = lan_event_base_new();
    if (base == nullptr) {
        fprintf(stderr, "event_init() failed\n");
        return;
    }

    int sip_fd = -1;
    if (bind_udp_socket(&sip_fd, kSipPort) < 0) {
        printf("Sip CMD Port bind_udp_socket() failed\n");
        return;
    }
    lansipcmd_fd = sip_fd;
    if (watch(&sip_ev, sip_fd, or_default(upper.lan_sip, drain_datagram), nullptr) < 0)
        printf("Sip CMD event_add() failed\n");

    if (bind_udp_socket(&rtspctrl_fd, kRtspCtrlPort) < 0) {
        printf("RTSP CTRL CMD Port bind_udp_socket() failed\n");
        return;
    }
    if (watch(&rtspctrl_ev, rtspctrl_fd, rtspctrl_cb, nullptr) < 0)
        printf("RTSP CTRL event_add() failed\n");

    if (!bind_rtsp_ports(kIotRtspPort, 0, "IotRTSP CMD Port[%d] bind_tcp_socket() failed\n",
                         "IotRTSP[%d] event_add() failed\n"))
        return;
    printf("IOTRTSP bind() success - Port:[%d-%d]\n", kIotRtspPort, kIotRtspPort + kRtspPorts - 1);

    if (!bind_rtsp_ports(kIotRtspAvPort, kRtspPorts, "IotRTSP AV Stream Port[%d] bind_tcp_socket() failed\n",
                         "IotRTSP AV Stream [%d] event_add() failed\n"))
        return;
    printf("IOTRTSP AV Stream bind() success - Port:[%d-%d]\n", kIotRtspAvPort,
           kIotRtspAvPort + kRtspPorts - 1);

    if (bind_tcp_socket(&cmscmd_tcp_fd, kTcpCmsPort) < 0) {
        printf("TCP CMS CMD Port bind_tcp_socket() failed\n");
        return;
    }
    if (watch(&ev_tcp_cmscmd, cmscmd_tcp_fd, or_default(upper.cms_tcp_accept, close_connection), index_arg(0)) < 0)
        printf("TCP CMS CMD event_add() failed\n");
    printf("TCP CMS CMD bind() success - Port:[%d]\n", kTcpCmsPort);

    if (bind_tcp_socket(&cmsiotmcmd_tcp_fd, kTcpIotmCmsPort) < 0) {
        printf("TCP IOTM CMS CMD Port bind_tcp_socket() failed\n");
        return;
    }
    if (watch(&ev_tcp_iotmcmscmd, cmsiotmcmd_tcp_fd, or_default(upper.cms_tcp_accept, close_connection),
              index_arg(1)) < 0)
        printf("TCP IOTM CMS CMD event_add() failed\n");
    printf("TCP IOTM CMS CMD bind() success - Port:[%d]\n", kTcpIotmCmsPort);

    int udp_fd = -1;
    if (bind_udp_socket(&udp_fd, kUdpCmsPort) < 0) {
        printf("UDP CMS CMD Port bind_udp_socket() failed\n");
        return;
    }
    // Published once bound: other threads' broadcasts read it (cms_udp_fd).
    std::atomic_ref<int>(cmscmd_udp_fd).store(udp_fd);
    // Without the CMS port armed the gateway cannot be managed at all, so
    // here an arming failure stops the loop as well.
    if (watch(&ev_udp_cmscmd, cmscmd_udp_fd, or_default(upper.cms_udp, drain_datagram), nullptr) < 0) {
        printf("UDP CMS CMD event_add() failed\n");
        return;
    }
    printf("UDP CMS CMD bind() success - Port:[%d]\n", kUdpCmsPort);

    (void)bind_broadcast_udp_socket();
    if (upper.find_cms != nullptr)
        upper.find_cms(cmscmd_udp_fd);
    if (upper.find_gateway != nullptr)
        upper.find_gateway(cmscmd_udp_fd);

    for (int i = 0; i < P2P_SESSIONS; ++i) {
        if (bind_udp_asocket(&tutk_ch_data[i].audio_fd, def_audioport[i]) < 0) {
            printf("Audio stream [%d] Port bind_udp_socket() failed\n", i);
            return;
        }
        if (watch(&audio_ev[i], tutk_ch_data[i].audio_fd, read_lan_audio_stream, index_arg(i)) < 0) {
            printf("Audio stream [%d] event_add() failed\n", i);
            return;
        }
    }
    for (int i = 0; i < P2P_SESSIONS; ++i) {
        if (bind_udp_vsocket(&tutk_ch_data[i].video_fd, def_videoport[i]) < 0) {
            printf("Video stream [%d] Port bind_udp_socket() failed\n", i);
            return;
        }
        if (watch(&video_ev[i], tutk_ch_data[i].video_fd, read_lan_video_stream, index_arg(i)) < 0) {
            printf("Video stream [%d] event_add() failed\n", i);
            return;
        }
    }
    printf("A/V Stream Port bind() success - Port:[4100 - 4114, 4200 - 4214]\n");

    // A pure timer: the push batch arms it (3 s, one-shot) when a call push
    // is pending.
    event_set(&clockevent, -1, 0, or_default(upper.push_clock, no_timer), &clockevent);
    clockevent_ready.store(true, std::memory_order_release);

    event_base_dispatch(base);
    clockevent_ready.store(false, std::memory_order_release);
    event_base_free(base);
}

int add_clockevent(int seconds)
{
    if (!clockevent_ready.load(std::memory_order_acquire))
        return -1;
    timeval tv{seconds, 0};
    return event_add(&clockevent, &tv);
}

void *thread_lanrxsipcmd(void *)
{
    printf("Start Thread thread_lanrxsipcmd\n");
    libevent_proc();
    printf("Exit Thread thread_lanrxsipcmd\n");
    return nullptr;
}

void lan_init()
{
    start_detached_thread("Lanrxsipcmd", [] { thread_lanrxsipcmd(nullptr); });
}

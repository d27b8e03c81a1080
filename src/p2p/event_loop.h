// The single LAN event loop: one thread that owns every listening socket of
// the gateway's LAN side and the push timer, binds them in a fixed order and
// dispatches their handlers until the process ends.
//
// The loop belongs to this layer, but several of its ports are served by the
// layers above it (LAN SIP, the CMS protocol, the push batch). Their handlers
// reach the loop through one table, LoopHandlers, that the daemon fills at
// start-up; the RTSP relay and the media relay of this layer are called
// directly (loop_handlers.h).
#pragma once

#include <atomic>
#include <event2/event_struct.h>

#include "p2p/ev_conn.h"
#include "p2p/session_table.h"

// Sockets and events of the port map (ports in the comments).
// UDP 5061; also sends every SIP datagram to the LAN. Bound by the loop
// thread while the phone-side SIP readers may already send, hence atomic.
extern std::atomic<int> lansipcmd_fd;
extern event sip_ev;
extern int rtspctrl_fd; // UDP 54816
extern event rtspctrl_ev;
extern int iotrtsp_fd[16]; // TCP 54784..54791, then 54816..54823
extern event rtsp_ev_accept[16];
extern int cmscmd_tcp_fd; // TCP 53504
extern event ev_tcp_cmscmd;
extern int cmsiotmcmd_tcp_fd; // TCP 54544
extern event ev_tcp_iotmcmscmd;
extern int cmscmd_udp_fd; // UDP 57600
/// cmscmd_udp_fd, read safely from any thread (-1 until the loop has bound it).
int cms_udp_fd();
extern event ev_udp_cmscmd;
extern event audio_ev[P2P_SESSIONS];
extern event video_ev[P2P_SESSIONS];
/// The push timer (no descriptor, handler clock_handler); armed with add_clockevent.
extern event clockevent;

/// Raw libevent handler: (descriptor, events, argument).
using LoopEventHandler = void (*)(int fd, short events, void *arg);

/// Where the ports served by the layers above go. A handler left empty keeps
/// its port bound and drained (datagrams read and dropped, connections
/// accepted and closed), so the port map is the same whoever is missing.
struct LoopHandlers {
    LoopEventHandler lan_sip = nullptr;        ///< UDP 5061: the LAN SIP relay's `read_cb`
    LoopEventHandler cms_udp = nullptr;        ///< UDP 57600: the CMS protocol's `udp_cmscmd_proc`
    LoopEventHandler cms_tcp_accept = nullptr; ///< TCP 53504 (arg 0), 54544 (arg 1): `cmscmd_on_accept`
    void (*find_cms)(int sock) = nullptr;      ///< broadcast once the CMS port is up: `SendFindCMS`
    void (*find_gateway)(int sock) = nullptr;  ///< then: `SendFindTavorGW`
    LoopEventHandler push_clock = nullptr;     ///< the push timer (arg = the event): `clock_handler`
    /// A connection to an RTSP request port from the management network is a
    /// management server, served as a CMS command connection: hangs the CMS
    /// buffered handlers on it and returns its buffered event (null on
    /// failure; the caller then releases the connection).
    bufferevent *(*cms_connection)(ev_conn_t *conn) = nullptr;
};

/// Installs the handlers. Called once by start-up, before `lan_init`.
void set_loop_handlers(const LoopHandlers &handlers);

/// The installed handlers, for this layer's own handlers that hand over.
const LoopHandlers &loop_handlers();

/// Starts the LAN receive thread (thread_lanrxsipcmd), which runs the event
/// loop. Called once at start-up, after the interfaces, the configuration and
/// the session table exist. Prints "error in create Thread Lanrxsipcmd!!" to
/// standard error when the thread cannot be created.
void lan_init();

/// Body of the LAN receive thread: runs libevent_proc and reports its end.
void *thread_lanrxsipcmd(void *arg);

/// Binds the whole port map in order, hangs the handlers, sets up the push
/// timer and dispatches. Returns early, leaving the sockets bound so far open
/// and unserved, when a step that the loop cannot do without fails.
void libevent_proc();

/// Creates the loop's base as the library's current base, thread-aware:
/// events of this base may be added and deleted from any thread.
event_base *lan_event_base_new();

/// Arms the push timer as a one-shot after the given seconds. Safe from any
/// thread. Returns 0, or -1 when the loop has not set the timer up (yet).
int add_clockevent(int seconds);

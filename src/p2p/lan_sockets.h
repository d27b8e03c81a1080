// The LAN listening and broadcast sockets of the event loop: one helper per
// kind of socket, each printing its own failure and handing back a ready,
// non-blocking descriptor. Used by the event-loop thread at start-up; the
// broadcast descriptors are then only written by the CMS protocol code.
#pragma once

#include <array>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

/// Kernel receive buffer of the video sockets: large enough that a burst of
/// video packets survives while the loop serves other sockets.
inline constexpr int VIDEO_RCVBUF_BYTES = 1572864;
/// Kernel receive buffer of the audio sockets. A call's audio is small
/// packets at a high rate, and each costs the buffer about 1 KiB whatever its
/// size: 1 MiB (2 MiB as the kernel counts) holds some 2,000 of them, 20 ms
/// of a 100,000 packets/s burst while the loop serves the other sockets.
inline constexpr int AUDIO_RCVBUF_BYTES = 1048576;
/// Datagrams a media handler takes from its socket with one system call.
/// Fewer wake-ups per packet is what keeps the loop ahead of a burst.
inline constexpr int LAN_BATCH_MAX = 32;

/// Message headers for receiving up to LAN_BATCH_MAX datagrams at once into
/// buffers the caller owns (recvmmsg).
struct LanDatagramBatch {
    std::array<mmsghdr, LAN_BATCH_MAX> msgs{};
    std::array<iovec, LAN_BATCH_MAX> iov{};
    std::array<sockaddr_in, LAN_BATCH_MAX> src{};

    /// Points entry i at buf, cap bytes.
    void set_buffer(int i, void *buf, int cap);
    /// Bytes of datagram i that were received (a longer one is cut to cap).
    int length(int i) const { return static_cast<int>(msgs[static_cast<std::size_t>(i)].msg_len); }
    /// Sender of datagram i, network order.
    uint32_t source(int i) const { return src[static_cast<std::size_t>(i)].sin_addr.s_addr; }
};

/// Send-only UDP sockets bound to the address of "eth0" ([0]) and "eth1" ([1]);
/// -1 when absent.
extern int cmscmd_udp_broadcast_fd[2];
/// cmscmd_udp_broadcast_fd[lan], read safely from any thread: the loop thread
/// sets the descriptors while the CMS command thread may already look.
int broadcast_fd(int lan);

/// Adds O_NONBLOCK to the descriptor's flags. Returns a negative value on failure.
int setnonblock(int fd);

/// UDP socket with SO_BROADCAST and SO_REUSEADDR, non-blocking, bound to any:port.
/// Returns 0 with *out_fd set, or -1 (the socket is then closed).
int bind_udp_socket(int *out_fd, int port);

/// As bind_udp_socket without SO_BROADCAST but with a VIDEO_RCVBUF_BYTES receive
/// buffer; used for the video ports only.
int bind_udp_vsocket(int *out_fd, int port);

/// As bind_udp_socket with an AUDIO_RCVBUF_BYTES receive buffer; used for the
/// audio ports only.
int bind_udp_asocket(int *out_fd, int port);

/// Listening TCP socket (SO_REUSEADDR, SO_REUSEPORT, backlog 5), non-blocking,
/// bound to any:port. Returns 0 with *out_fd set, or -1.
int bind_tcp_socket(int *out_fd, int port);

/// Opens the two broadcast senders on the addresses of mylan[0] and mylan[1].
/// Without an address on "eth1" the second is -1 ("eth1 no install!") and the
/// call still succeeds. Returns 0, or -1 when a socket could not be set up.
int bind_broadcast_udp_socket();

/// Receives one datagram of at most cap bytes from a loop socket. src_ip (16
/// bytes, may be null) receives the sender's dotted address. A receive error
/// is reported with perror(err_text), an empty datagram with "Connection
/// Closed"; both return a value below 1 and leave the socket as it was.
/// Returns the datagram's length.
int recv_lan_datagram(int fd, void *buf, int cap, char *src_ip, const char *err_text = "recvfrom()");

/// Receives up to n (<= LAN_BATCH_MAX) datagrams that are waiting on a loop
/// socket, in arrival order, with one system call; entries 0..n-1 of batch
/// must point at buffers. An empty datagram is reported with "Connection
/// Closed" and keeps its entry (length 0); a receive error is reported with
/// perror(err_text). Returns the number of entries filled, or -1.
int recv_lan_datagrams(int fd, LanDatagramBatch &batch, int n, const char *err_text = "recvfrom()");

// Socket set-up for the event loop: every listening socket of the LAN side is
// made here, non-blocking, and handed to the loop thread that owns it. Each
// helper prints what failed (perror, so the system's reason follows) and
// closes what it opened; the caller decides whether the loop can go on.
#include "p2p/lan_sockets.h"

#include <atomic>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lan_info.h"
#include "core/unique_fd.h"

int cmscmd_udp_broadcast_fd[2] = {-1, -1};

int broadcast_fd(int lan)
{
    return std::atomic_ref<int>(cmscmd_udp_broadcast_fd[lan]).load();
}

namespace {

int set_int_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

sockaddr_in any_address(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

int bind_to(int fd, const sockaddr_in &addr)
{
    return bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

// A media socket's buffer is sized on purpose: asked for beyond the system's
// rmem_max, SO_RCVBUF is cut to it silently, so a daemon allowed to
// (CAP_NET_ADMIN) forces the size and anyone else gets what SO_RCVBUF gives.
int size_receive_buffer(int fd, int bytes)
{
    if (set_int_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, bytes) == 0)
        return 0;
    return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

// The UDP listeners differ only in broadcast permission and receive buffer.
int bind_udp(int *out_fd, int port, bool broadcast, int rcvbuf)
{
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        perror("ERROR - unable to create udp socket\n");
        return -1;
    }
    if (broadcast && set_int_option(sock.get(), SOL_SOCKET, SO_BROADCAST, 1) < 0) {
        perror("setsockopt (SO_BROADCAST)");
        return -1;
    }
    if (setnonblock(sock.get()) < 0) {
        perror("ERROR - cannot set socket options\n");
        return -1;
    }
    if (set_int_option(sock.get(), SOL_SOCKET, SO_REUSEADDR, 1) < 0 ||
        (rcvbuf > 0 && size_receive_buffer(sock.get(), rcvbuf) < 0)) {
        perror("ERROR - socketOptions: Error at Setsockopt\n");
        return -1;
    }
    if (bind_to(sock.get(), any_address(port)) < 0) {
        perror("Error: Unable to bind the default udp IP\n");
        return -1;
    }
    *out_fd = sock.release();
    return 0;
}

// One broadcast sender on the given interface address, ephemeral port.
// The texts differ only in the sender's number.
int bind_broadcast_sender(const char *ip, int number)
{
    char what[64];
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        snprintf(what, sizeof what, "ERROR - unable to create broadcast udp socket%d\n", number);
        perror(what);
        return -1;
    }
    if (set_int_option(sock.get(), SOL_SOCKET, SO_BROADCAST, 1) < 0) {
        perror("setsockopt (SO_BROADCAST)");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip);
    addr.sin_port = 0;
    if (bind_to(sock.get(), addr) < 0) {
        snprintf(what, sizeof what, "Error: Unable to bind the default broadcast udp IP%d\n", number);
        perror(what);
        return -1;
    }
    return sock.release();
}

} // namespace

int setnonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return flags;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int bind_udp_socket(int *out_fd, int port)
{
    return bind_udp(out_fd, port, true, 0);
}

int bind_udp_vsocket(int *out_fd, int port)
{
    return bind_udp(out_fd, port, false, VIDEO_RCVBUF_BYTES);
}

int bind_udp_asocket(int *out_fd, int port)
{
    return bind_udp(out_fd, port, true, AUDIO_RCVBUF_BYTES);
}

int bind_tcp_socket(int *out_fd, int port)
{
    UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        perror("ERROR - unable to create tcp socket\n");
        return -1;
    }
    // A restarted daemon must get its ports back while old connections linger
    // in TIME_WAIT; a failure here only costs that convenience.
    (void)set_int_option(sock.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    (void)set_int_option(sock.get(), SOL_SOCKET, SO_REUSEPORT, 1);
    if (bind_to(sock.get(), any_address(port)) < 0) {
        perror("Error: Unable to bind the default tcp IP\n");
        return -1;
    }
    if (listen(sock.get(), 5) < 0) {
        perror("Error: Unable to listen Tcp\n");
        return -1;
    }
    if (setnonblock(sock.get()) < 0) {
        perror("Error : failed to set tcp server socket to non-blocking\n");
        return -1;
    }
    *out_fd = sock.release();
    return 0;
}

int bind_broadcast_udp_socket()
{
    int fd = bind_broadcast_sender(mylan[0].Ip, 1);
    if (fd < 0)
        return -1;
    std::atomic_ref<int>(cmscmd_udp_broadcast_fd[0]).store(fd);

    // "0.0.0.0" is what the interface table holds for an interface without
    // address; text that does not parse at all means the same here.
    in_addr eth1{};
    if (inet_aton(mylan[1].Ip, &eth1) == 0 || eth1.s_addr == 0) {
        printf("eth1 no install!\n");
        std::atomic_ref<int>(cmscmd_udp_broadcast_fd[1]).store(-1);
        return 0;
    }
    fd = bind_broadcast_sender(mylan[1].Ip, 2);
    if (fd < 0)
        return -1;
    std::atomic_ref<int>(cmscmd_udp_broadcast_fd[1]).store(fd);
    return 0;
}

int recv_lan_datagram(int fd, void *buf, int cap, char *src_ip, const char *err_text)
{
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd, buf, static_cast<size_t>(cap), 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (n < 0) {
        perror(err_text);
        return -1;
    }
    if (n == 0) {
        printf("Connection Closed\n");
        return 0;
    }
    if (src_ip != nullptr)
        inet_ntop(AF_INET, &src.sin_addr, src_ip, INET_ADDRSTRLEN);
    return static_cast<int>(n);
}

void LanDatagramBatch::set_buffer(int i, void *buf, int cap)
{
    const auto k = static_cast<std::size_t>(i);
    iov[k].iov_base = buf;
    iov[k].iov_len = static_cast<std::size_t>(cap);
    msghdr &h = msgs[k].msg_hdr;
    h.msg_iov = &iov[k];
    h.msg_iovlen = 1;
    h.msg_name = &src[k];
}

int recv_lan_datagrams(int fd, LanDatagramBatch &batch, int n, const char *err_text)
{
    n = std::clamp(n, 1, LAN_BATCH_MAX);
    for (int i = 0; i < n; ++i)
        batch.msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    const int got = recvmmsg(fd, batch.msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
        perror(err_text);
        return -1;
    }
    for (int i = 0; i < got; ++i) {
        if (batch.length(i) == 0)
            printf("Connection Closed\n");
    }
    return got;
}

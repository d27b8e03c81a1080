// Accepted-connection contexts of the event loop (see ev_conn.h).
#include "p2p/ev_conn.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/lan_sockets.h"

ev_conn_t *ev_conn_accept(int listen_fd, char *peer_ip)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len);
    if (fd < 0) {
        perror("accept failed\n");
        return nullptr;
    }
    if (setnonblock(fd) < 0)
        perror("failed to set client socket non-blocking\n");

    // The context travels through libevent's C callbacks as a plain pointer
    // and is freed by whichever owner's error callback ends the connection.
    auto *conn = static_cast<ev_conn_t *>(std::calloc(1, sizeof(ev_conn_t)));
    if (conn == nullptr) {
        perror("malloc failed\n");
        close(fd);
        return nullptr;
    }
    conn->fd = fd;
    inet_ntop(AF_INET, &peer.sin_addr, peer_ip, INET_ADDRSTRLEN);
    return conn;
}

void ev_conn_release(ev_conn_t *conn)
{
    if (conn == nullptr)
        return;
    if (conn->bev != nullptr)
        bufferevent_free(conn->bev);
    if (conn->fd >= 0)
        close(conn->fd);
    std::free(conn);
}

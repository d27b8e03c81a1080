// TEMPORARY stand-ins for the CMS protocol's loop handlers, which have not
// landed yet. Each one takes what arrives and drops it, so that the CMS ports
// are bound and drained from the first day. The real handlers delete this file.
#include <array>
#include <cstdint>

#include "cms/cms_loop.h"
#include "p2p/lan_sockets.h"

namespace {

void drain_connection(bufferevent *bev)
{
    std::array<char, 1536> buf;
    while (bufferevent_read(bev, buf.data(), buf.size()) > 0) {
    }
}

} // namespace

void udp_cmscmd_proc(int fd, short, void *)
{
    std::array<char, 1536> buf;
    (void)recv_lan_datagram(fd, buf.data(), static_cast<int>(buf.size()), nullptr);
}
void cmscmd_on_accept(int fd, short, void *arg)
{
    char peer_ip[16] = {};
    ev_conn_t *conn = ev_conn_accept(fd, peer_ip);
    if (conn == nullptr)
        return;
    conn->index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (cmscmd_serve_connection(conn) == nullptr)
        ev_conn_release(conn);
}
bufferevent *cmscmd_serve_connection(ev_conn_t *conn)
{
    return ev_conn_buffer<cmscmd_buffered_on_read, cmscmd_buffered_on_write, cmscmd_buffered_on_error>(conn);
}
void cmscmd_buffered_on_read(bufferevent *bev, ev_conn_t *)
{
    drain_connection(bev);
}
void cmscmd_buffered_on_write(bufferevent *, ev_conn_t *) {}
void cmscmd_buffered_on_error(bufferevent *, short, ev_conn_t *conn)
{
    ev_conn_release(conn);
}
void SendFindCMS(int) {}
void SendFindTavorGW(int) {}

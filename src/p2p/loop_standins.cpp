// TEMPORARY stand-ins for the RTSP relay's loop handlers, which have not
// landed yet. Each one takes what arrives and drops it,
// so that every port of the map is bound and drained from the first day. An
// owner landing the real handler deletes its stand-in here.
#include <array>
#include <cstdio>

#include "p2p/lan_sockets.h"
#include "p2p/loop_handlers.h"

namespace {

void drain_datagram(int fd, const char *err_text = "recvfrom()")
{
    std::array<char, 1536> buf;
    (void)recv_lan_datagram(fd, buf.data(), static_cast<int>(buf.size()), nullptr, err_text);
}

void drain_connection(bufferevent *bev)
{
    std::array<char, 1536> buf;
    while (bufferevent_read(bev, buf.data(), buf.size()) > 0) {
    }
}

} // namespace

// --- RTSP relay ---------------------------------------------------------------
void rtspctrl_cb(int fd, short, void *)
{
    drain_datagram(fd);
}
void rtsp_buffered_on_read(bufferevent *bev, ev_conn_t *)
{
    drain_connection(bev);
}
void rtsp_buffered_on_write(bufferevent *, ev_conn_t *) {}
void rtsp_buffered_on_error(bufferevent *, short, ev_conn_t *conn)
{
    ev_conn_release(conn);
}
void rtsp_av_buffered_on_read(bufferevent *bev, ev_conn_t *)
{
    drain_connection(bev);
}
void rtsp_av_buffered_on_write(bufferevent *, ev_conn_t *) {}
void rtsp_av_buffered_on_error(bufferevent *, short, ev_conn_t *conn)
{
    ev_conn_release(conn);
}

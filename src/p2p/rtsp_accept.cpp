// Accept handler of the sixteen RTSP ports, on the loop thread. A request
// port connection from the management network (192.168.253.x) is not an app
// tunnel but a management server: it is served as a CMS command connection.
#include "p2p/rtsp_accept.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "p2p/ev_conn.h"
#include "p2p/event_loop.h"
#include "p2p/loop_handlers.h"
#include "p2p/rtsp_session.h"

RtspAcceptTarget rtsp_accept_route(int port_index, const char *peer_ip)
{
    if (port_index > 7)
        return {RtspAcceptRoute::AvStream, port_index - 8};
    if (strstr(peer_ip, "192.168.253.") != nullptr)
        return {RtspAcceptRoute::CmsCommand, 0};
    return {RtspAcceptRoute::RtspControl, port_index};
}

void on_rtsp_accept(int fd, short, void *arg)
{
    const int port_index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char peer_ip[16] = {};
    ev_conn_t *conn = ev_conn_accept(fd, peer_ip);
    if (conn == nullptr)
        return;

    const RtspAcceptTarget target = rtsp_accept_route(port_index, peer_ip);
    conn->index = target.index;
    bufferevent *bev = nullptr;
    switch (target.route) {
    case RtspAcceptRoute::AvStream:
        bev = ev_conn_buffer<rtsp_av_buffered_on_read, rtsp_av_buffered_on_write, rtsp_av_buffered_on_error>(
            conn);
        tutk_rtsp_ch_data[target.index].av_fd = conn->fd;
        printf("SID[%d] Rtsp AV Accepted connection from %s\n", target.index, peer_ip);
        break;
    case RtspAcceptRoute::CmsCommand:
        if (auto serve = loop_handlers().cms_connection)
            bev = serve(conn);
        printf("watch_dos fun Accepted connection from[%d] %s\n", port_index, peer_ip);
        break;
    case RtspAcceptRoute::RtspControl:
        bev = ev_conn_buffer<rtsp_buffered_on_read, rtsp_buffered_on_write, rtsp_buffered_on_error>(conn);
        printf("SID[%d] Rtsp Accepted connection from %s\n", target.index, peer_ip);
        break;
    }
    // Without a buffered event nobody would ever release the connection.
    if (bev == nullptr) {
        if (target.route == RtspAcceptRoute::AvStream)
            tutk_rtsp_ch_data[target.index].av_fd = 0;
        ev_conn_release(conn);
    }
}

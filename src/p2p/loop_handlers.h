// The handlers that the event loop hangs on its sockets. Each belongs to the
// code that serves the port (LAN SIP, RTSP relay, media relay, CMS protocol,
// push batch); the loop only binds the socket and hands the descriptor over.
// All of them run on the loop thread and must not block for long.
#pragma once

#include "p2p/ev_conn.h"
#include "push/push.h"

// Raw handlers, libevent's (fd, events, arg) shape; each reads or accepts
// from fd itself.
void read_cb(int fd, short events, void *arg);               // UDP 5061, LAN SIP
void rtspctrl_cb(int fd, short events, void *arg);           // UDP 54816, RTSP control
void udp_cmscmd_proc(int fd, short events, void *arg);       // UDP 57600, CMS
void read_lan_audio_stream(int fd, short events, void *arg); // UDP 4100 + 2n, arg = SID
void read_lan_video_stream(int fd, short events, void *arg); // UDP 4200 + 2n, arg = SID
void cmscmd_on_accept(int fd, short events, void *arg);      // TCP 53504 (0), 54544 (1)
void on_rtsp_accept(int fd, short events, void *arg);        // TCP 54784.., 54816..
// clock_handler (push timer, arg = the event) is declared with the push code.

// Buffered handlers of accepted connections.
void rtsp_buffered_on_read(bufferevent *bev, ev_conn_t *conn);
void rtsp_buffered_on_write(bufferevent *bev, ev_conn_t *conn);
void rtsp_buffered_on_error(bufferevent *bev, short what, ev_conn_t *conn);
void rtsp_av_buffered_on_read(bufferevent *bev, ev_conn_t *conn);
void rtsp_av_buffered_on_write(bufferevent *bev, ev_conn_t *conn);
void rtsp_av_buffered_on_error(bufferevent *bev, short what, ev_conn_t *conn);
void cmscmd_buffered_on_read(bufferevent *bev, ev_conn_t *conn);
void cmscmd_buffered_on_write(bufferevent *bev, ev_conn_t *conn);
void cmscmd_buffered_on_error(bufferevent *bev, short what, ev_conn_t *conn);

// Discovery broadcasts sent once the CMS port is up (sock = the UDP CMS socket).
void SendFindCMS(int sock);
void SendFindTavorGW(int sock);

// The handlers of this layer that the event loop hangs on its sockets: the
// RTSP relay and the media relay. Handlers of the layers above (LAN SIP, CMS
// protocol, push batch) reach the loop through LoopHandlers (event_loop.h).
// All of them run on the loop thread and must not block for long.
#pragma once

#include "p2p/ev_conn.h"

// Raw handlers, libevent's (fd, events, arg) shape; each reads or accepts
// from fd itself.
void rtspctrl_cb(int fd, short events, void *arg);           // UDP 54816, RTSP control
void read_lan_audio_stream(int fd, short events, void *arg); // UDP 4100 + 2n, arg = SID
void read_lan_video_stream(int fd, short events, void *arg); // UDP 4200 + 2n, arg = SID
void on_rtsp_accept(int fd, short events, void *arg);        // TCP 54784.., 54816..

// Buffered handlers of accepted connections.
void rtsp_buffered_on_read(bufferevent *bev, ev_conn_t *conn);
void rtsp_buffered_on_write(bufferevent *bev, ev_conn_t *conn);
void rtsp_buffered_on_error(bufferevent *bev, short what, ev_conn_t *conn);
void rtsp_av_buffered_on_read(bufferevent *bev, ev_conn_t *conn);
void rtsp_av_buffered_on_write(bufferevent *bev, ev_conn_t *conn);
void rtsp_av_buffered_on_error(bufferevent *bev, short what, ev_conn_t *conn);

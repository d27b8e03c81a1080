// The CMS protocol's side of the LAN event loop: the handlers the daemon puts
// into the loop's LoopHandlers table for UDP 57600 and TCP 53504/54544, and
// the discovery broadcasts sent once the CMS port is up.
#pragma once

#include "p2p/ev_conn.h"

void udp_cmscmd_proc(int fd, short events, void *arg);  // UDP 57600
void cmscmd_on_accept(int fd, short events, void *arg); // TCP 53504 (arg 0), 54544 (arg 1)

/// Serves an accepted connection (from any port) as a CMS command connection:
/// hangs the buffered handlers below on it. Returns its buffered event, or
/// null when none could be made.
bufferevent *cmscmd_serve_connection(ev_conn_t *conn);

// Buffered handlers of the accepted CMS connections.
void cmscmd_buffered_on_read(bufferevent *bev, ev_conn_t *conn);
void cmscmd_buffered_on_write(bufferevent *bev, ev_conn_t *conn);
void cmscmd_buffered_on_error(bufferevent *bev, short what, ev_conn_t *conn);

/// Discovery broadcasts (sock = the UDP CMS socket).
void SendFindCMS(int sock);
void SendFindTavorGW(int sock);

// TCP client helpers used by the CMS, RezoZOZ, IoT manager, device, RTSP and
// robot exchanges: connecting with a time-out, writing everything, and reading
// replies that arrive in bursts under short time-outs so that command threads
// never hang on a silent peer.
#pragma once

#include "core/unique_fd.h"

#include <cstdint>

/// The step at which connect_tcp gave up, with the system's error number, so
/// that each caller can word its own message.
struct TcpConnectFailure {
    enum Step { None, Socket, Resolve, Connect } step = None;
    int error = 0; ///< errno of the failed step (ETIMEDOUT when the time ran out)
};

/// Connects a TCP socket to host:port (dotted IPv4, else resolved by name)
/// within timeout_ms. Returns the connected socket, blocking and closed on
/// exec, or an invalid one; failure, when given, tells why.
UniqueFd connect_tcp(const char *host, std::uint16_t port, int timeout_ms, TcpConnectFailure *failure = nullptr);

/// Connects to host:port (dotted IPv4, else resolved by name) within 2 seconds.
/// On success the socket is blocking, lingers 30 s on close and is stored in *out_sock;
/// the caller owns it. Returns 0, or -1 (nothing left open) when the host is missing or
/// unknown, the socket cannot be made, or the connection is refused or times out.
int ConnectTcpServer(const char *host, int port, int *out_sock);

/// Blocking connect to ip:port (dotted IPv4 only) with up to 3 attempts 500 ms apart.
/// The socket is stored in *out_sock before the first attempt and stays there on failure:
/// the caller closes it in every case (except when it could not be created: -1 stored).
/// Returns 0 when connected, else -1.
int SimpleConnectTcpServer(const char *ip, int port, int *out_sock);

/// Writes all len bytes of data to fd, tolerating up to three transient errors
/// (EAGAIN, EINTR) 1 ms apart. Returns len (also when len <= 0), or -1.
/// A peer that has gone away gives -1, never SIGPIPE.
int writes(int fd, const void *data, int len);

/// Reads up to size bytes that arrive in bursts: waits up to 800 ms for the first
/// data and 200 ms after each read, stops at end of stream. buf must hold size + 1
/// bytes; the data is terminated. Returns the byte count (0..size), or -1 when waiting
/// fails (buf not terminated then).
int readn(int fd, char *buf, int size);

/// Reads a reply whose first byte must come within 1.5 s, then gathers more data until
/// 200 ms pass without any or the peer closes. Stores at most size - 1 bytes and a
/// terminator. Returns the byte count (what arrived before a close included), 0 when
/// nothing came, or -1 on a receive error.
int reads(int sock, char *buf, int size);

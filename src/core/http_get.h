// HTTP GET on libcurl for the update thread and the update jobs: one GET
// with the caller's bounds and body sink, and on it the firmware list into
// memory and update files onto disk.
#pragma once

#include <cstddef>
#include <cstdint>

/// How one GET is bounded and traced.
struct HttpGetOptions {
    long timeout_s;             ///< the whole transfer
    long connect_timeout_s = 0; ///< the connection alone; 0 leaves libcurl's own
    long stall_s = 0;           ///< a transfer under 1 byte/s for this long fails; 0 never
    bool verbose = false;       ///< libcurl's trace on standard error
    bool web_only = false;      ///< only http and https URLs are followed
};

/// What became of one GET.
struct HttpGetResult {
    int code = 0;           ///< libcurl's result code; 0 when the reply arrived whole
    long status = 0;        ///< HTTP status, 0 without a reply
    bool connected = false; ///< a connection was made before the transfer ended
};

/// Takes count pieces of size bytes of the body; returning less than size *
/// count ends the transfer with code 23 (a write error).
using HttpBodySink = std::size_t (*)(char *data, std::size_t size, std::size_t count, void *arg);

/// GETs url, handing the body to sink(…, arg). Its own libcurl handle, no
/// signals; its sockets are close-on-exec, so programs the daemon starts never
/// hold a transfer's connection.
HttpGetResult http_get(const char *url, const HttpGetOptions &options, HttpBodySink sink, void *arg);

/// Where get_update_list puts the reply: bytes are appended at data + length.
/// size is the capacity of data in bytes; the text is kept terminated, so at most
/// size - 1 bytes are stored and a longer reply ends the transfer with an error.
struct HttpListSink {
    int32_t length;
    char *data;
    int32_t size;
};

/// GETs url into sink within 15 seconds. Returns 0 or the libcurl error code
/// (23, a write error, when the reply does not fit the sink).
int get_update_list(const char *url, HttpListSink *sink);

/// GETs url into the file path (created or truncated) within timeout_s seconds.
/// Returns 0; a libcurl error code (23 without any transfer when path cannot be
/// created); or 26 when the HTTP status is not 200 or the file holds fewer than
/// min_size bytes.
int get_httpserver_file(const char *url, const char *path, long min_size, long timeout_s);

// HTTP GET helpers on libcurl for the update thread: the firmware list into
// memory and update files onto disk.
#pragma once

#include <cstdint>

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

// HTTP GET helpers, run by the update thread and the start-up download jobs.
// Each call has its own libcurl handle; nothing is shared between threads.
#include "core/http_get.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>

#include <curl/curl.h>

namespace {

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

// Every connection of a transfer is opened here: close-on-exec, so that a
// shell command run while a download is in progress does not inherit it.
curl_socket_t open_cloexec_socket(void *, curlsocktype, curl_sockaddr *address)
{
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Appends to the sink while it has room; returning less than offered makes
// libcurl end the transfer with CURLE_WRITE_ERROR.
size_t append_to_sink(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *sink = static_cast<HttpListSink *>(userdata);
    const size_t n = size * nmemb;
    if (sink->data == nullptr || sink->length < 0 || sink->size <= sink->length)
        return 0;
    const size_t room = static_cast<size_t>(sink->size - sink->length - 1);
    if (n > room)
        return 0;
    memcpy(sink->data + sink->length, ptr, n);
    sink->length += static_cast<int32_t>(n);
    sink->data[sink->length] = '\0';
    return n;
}

size_t to_stream(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    return fwrite(ptr, size, nmemb, static_cast<FILE *>(userdata));
}

} // namespace

HttpGetResult http_get(const char *url, const HttpGetOptions &options, HttpBodySink sink, void *arg)
{
    HttpGetResult result;
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_s);
    if (options.connect_timeout_s > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
    if (options.stall_s > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_s);
    }
    if (options.verbose)
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    if (options.web_only)
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Called from several threads: time-outs must not rely on signals.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, arg);
    result.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    double connect_time = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME, &connect_time);
    result.connected = connect_time > 0;
    return result;
}

int get_update_list(const char *url, HttpListSink *sink)
{
    if (url == nullptr || sink == nullptr)
        return CURLE_URL_MALFORMAT;
    HttpGetOptions options{15};
    options.verbose = true;
    return http_get(url, options, append_to_sink, sink).code;
}

int get_httpserver_file(const char *url, const char *path, long min_size, long timeout_s)
{
    if (url == nullptr || path == nullptr)
        return CURLE_URL_MALFORMAT;
    // Open the target first: when it cannot be created nothing is fetched.
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "wbe"));
    if (!file)
        return CURLE_WRITE_ERROR;
    HttpGetOptions options{timeout_s};
    options.verbose = true;
    const HttpGetResult got = http_get(url, options, to_stream, file.get());
    int res = got.code;
    if (fflush(file.get()) != 0 && res == CURLE_OK)
        res = CURLE_WRITE_ERROR;
    file.reset();
    if (res != CURLE_OK)
        return res;
    struct stat st {};
    if (got.status != 200 || stat(path, &st) != 0 || st.st_size < min_size)
        return CURLE_READ_ERROR; // 26
    return 0;
}

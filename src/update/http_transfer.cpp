// The HTTP exchanges of the job threads, on libcurl: one GET per call, its
// own handle, bounded in time so a server that stalls mid-body cannot hold a
// job thread for ever. What a job needs to know is whether a reply arrived,
// the connection could not be made, or it closed before the reply was whole.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "core/unique_fd.h"
#include "update/update_internal.h"

namespace {

constexpr long kConnectTimeoutS = 10;
constexpr long kTextTimeoutS = 30;
constexpr long kFileTimeoutS = 300;
// A transfer slower than 1 byte/s for this long counts as a stalled server.
constexpr long kStallS = 30;
// Larger than any package; a body beyond it is not stored.
constexpr long long kMaxFileBytes = 256LL * 1024 * 1024;

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct TextSink {
    std::string *body;
    std::size_t max;
};

size_t to_text(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *sink = static_cast<TextSink *>(userdata);
    const size_t n = size * nmemb;
    if (sink->body->size() + n > sink->max)
        return 0;
    sink->body->append(ptr, n);
    return n;
}

struct FileSink {
    int fd;
    long long written;
};

size_t to_file(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *sink = static_cast<FileSink *>(userdata);
    const size_t n = size * nmemb;
    if (sink->written + static_cast<long long>(n) > kMaxFileBytes)
        return 0;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(sink->fd, ptr + done, n - done);
        if (w <= 0)
            return 0;
        done += static_cast<size_t>(w);
    }
    sink->written += static_cast<long long>(n);
    return n;
}

CurlHandle new_get(const char *url, long timeout_s)
{
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return curl;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kStallS);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // Only plain HTTP and HTTPS; a URL from a reply cannot reach other schemes.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    return curl;
}

HttpResult finish(CURL *curl, CURLcode res)
{
    HttpResult r;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    if (res == CURLE_OK) {
        r.outcome = HttpOutcome::reply;
        return r;
    }
    r.error = curl_easy_strerror(res);
    switch (res) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        r.outcome = HttpOutcome::connect_failed;
        break;
    case CURLE_OPERATION_TIMEDOUT: {
        long connects = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
        double connect_time = 0;
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connect_time);
        r.outcome = connect_time > 0 ? HttpOutcome::closed : HttpOutcome::connect_failed;
        break;
    }
    default:
        r.outcome = HttpOutcome::closed;
        break;
    }
    return r;
}

} // namespace

HttpResult http_get_text(const char *url, std::string &body, std::size_t max_bytes)
{
    body.clear();
    CurlHandle curl = new_get(url, kTextTimeoutS);
    if (!curl)
        return {HttpOutcome::connect_failed, 0, "no transfer handle"};
    TextSink sink{&body, max_bytes};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, to_text);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode res = curl_easy_perform(curl.get());
    HttpResult r = finish(curl.get(), res);
    if (r.outcome != HttpOutcome::reply)
        body.clear();
    return r;
}

HttpResult http_get_file(const char *url, const char *path, std::int32_t *received)
{
    *received = 0;
    const std::string tmp = std::string(path) + ".part";
    unlink(tmp.c_str());
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid())
        return {HttpOutcome::closed, 0, "cannot create the download file"};
    CurlHandle curl = new_get(url, kFileTimeoutS);
    if (!curl) {
        unlink(tmp.c_str());
        return {HttpOutcome::connect_failed, 0, "no transfer handle"};
    }
    FileSink sink{fd.get(), 0};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode res = curl_easy_perform(curl.get());
    HttpResult r = finish(curl.get(), res);
    const bool flushed = fsync(fd.get()) == 0;
    fd.reset();
    if (r.outcome == HttpOutcome::reply && flushed && rename(tmp.c_str(), path) == 0) {
        *received = static_cast<std::int32_t>(sink.written);
        return r;
    }
    // Only a whole body ever appears under the download name.
    unlink(tmp.c_str());
    if (r.outcome == HttpOutcome::reply)
        r.outcome = HttpOutcome::closed;
    return r;
}

// The HTTP exchanges of the job threads: one GET per call, bounded in time so
// a server that stalls mid-body cannot hold a job thread for ever. What a job
// needs to know is whether a reply arrived, the connection could not be made,
// or it closed before the reply was whole.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <curl/curl.h>

#include "core/http_get.h"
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

HttpGetOptions job_options(long timeout_s)
{
    HttpGetOptions options{timeout_s};
    options.connect_timeout_s = kConnectTimeoutS;
    options.stall_s = kStallS;
    // Only plain HTTP and HTTPS; a URL from a reply cannot reach other schemes.
    options.web_only = true;
    return options;
}

HttpResult finish(const HttpGetResult &got)
{
    HttpResult r;
    r.status = got.status;
    const auto res = static_cast<CURLcode>(got.code);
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
    case CURLE_FAILED_INIT:
        r.outcome = HttpOutcome::connect_failed;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        r.outcome = got.connected ? HttpOutcome::closed : HttpOutcome::connect_failed;
        break;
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
    TextSink sink{&body, max_bytes};
    HttpResult r = finish(http_get(url, job_options(kTextTimeoutS), to_text, &sink));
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
    FileSink sink{fd.get(), 0};
    HttpResult r = finish(http_get(url, job_options(kFileTimeoutS), to_file, &sink));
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

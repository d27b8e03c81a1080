// HTTP GET helpers, run by the update thread and the start-up download jobs.
// Each call has its own libcurl handle; nothing is shared between threads.
#include "core/http_get.h"

#include <cstdio>
#include <cstring>
#include <memory>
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

CurlHandle new_get(const char *url, long timeout_s)
{
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return curl;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 1L);
    // Called from several threads: time-outs must not rely on signals.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    return curl;
}

} // namespace

int get_update_list(const char *url, HttpListSink *sink)
{
    if (url == nullptr || sink == nullptr)
        return CURLE_URL_MALFORMAT;
    CurlHandle curl = new_get(url, 15);
    if (!curl)
        return CURLE_FAILED_INIT;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_to_sink);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, sink);
    return curl_easy_perform(curl.get());
}

int get_httpserver_file(const char *url, const char *path, long min_size, long timeout_s)
{
    if (url == nullptr || path == nullptr)
        return CURLE_URL_MALFORMAT;
    // Open the target first: when it cannot be created nothing is fetched.
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "wbe"));
    if (!file)
        return CURLE_WRITE_ERROR;
    CurlHandle curl = new_get(url, timeout_s);
    if (!curl)
        return CURLE_FAILED_INIT;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, fwrite);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, file.get());
    CURLcode res = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    curl.reset();
    if (fflush(file.get()) != 0 && res == CURLE_OK)
        res = CURLE_WRITE_ERROR;
    file.reset();
    if (res != CURLE_OK)
        return res;
    struct stat st {};
    if (status != 200 || stat(path, &st) != 0 || st.st_size < min_size)
        return CURLE_READ_ERROR; // 26
    return 0;
}

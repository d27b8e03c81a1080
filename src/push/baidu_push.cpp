// The Baidu push jobs (PushType 1), on the dispatcher thread: one signed form
// POST through libcurl to the batch-device interface per job, no retry.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "push/push_internal.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Lets unique_ptr call curl_easy_cleanup on the easy handle, so every return in baidu_post after
// curl_easy_init releases it.
struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
// Frees the whole header list built by curl_slist_append when its owning unique_ptr leaves scope,
// after curl_easy_perform has used it.
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// Percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (the signature's form).
std::string percent_encoded(std::string_view text)
{
    // Upper-case hex digits, high nibble first: a space (0x20) becomes "%20" because c >> 4 is 2
    // and c & 15 is 0.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Only the unreserved set is kept. Every other byte is encoded separately, so a two-byte
        // UTF-8 character becomes two %XX triples.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Form values go out as they are, as the interface expects; only the bytes
// that would end a value or change its decoding are encoded, so that a push ID
// cannot add a field of its own.
std::string form_value(std::string_view text)
{
    std::string out;
    for (char ch : text) {
        // Reuses percent_encoded on a one-byte view, so "a&b" goes out as "a%26b". '=', spaces and
        // all other bytes pass through unchanged.
        if (ch == '&' || ch == '%' || ch == '+')
            out += percent_encoded(std::string_view(&ch, 1));
        else
            out += ch;
    }
    return out;
}

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA.
// Returning size * n tells libcurl the whole chunk was taken; any other count would abort the
// transfer.
std::size_t keep_reply(char *data, std::size_t size, std::size_t n, void *arg)
{
    static_cast<std::string *>(arg)->append(data, size * n);
    return size * n;
}

void baidu_post(const std::string &title, const std::string &description, const PushTargets &t)
{
    // With no Baidu channel ids the job ends before any signing or request.
    if (t.baidu.empty()) {
        printf("push no target cellphone number\n");
        return;
    }
    const PushSettings &s = push_settings();
    const std::string url = std::string("http://") + s.baidu_host + "/rest/3.0/push/batch_device";
    // The description argument is placed as raw JSON, and callers pass an object. The title is
    // only put between quotes, while baidu_url is escaped.
    const std::string msg = "{\"title\":\"" + title + "\",\"description\":" + description +
                            ",\"notification_builder_id\":0,\"notification_basic_style\":4,\"open_type\":1,"
                            "\"url\":\"" +
                            json_escaped(s.baidu_url) + "\",\"custom_content\":{\"key\":\"value\"}}";
    // The order matters. The signature concatenates the fields in this order, and "sign" is later
    // inserted at index 6, between msg_type and timestamp, so the posted body lists every key in
    // alphabetical order.
    Params params = {{"apikey", g_uConfig.ApiKey},
                     {"channel_ids", json_quoted_array(t.baidu)},
                     {"device_type", "3"},
                     {"msg", msg},
                     {"msg_expires", "30"},
                     {"msg_type", "0"},
                     {"timestamp", std::to_string(static_cast<long>(time(nullptr)))},
                     {"topic_id", "BaiduPush"}};
    // Computed before "sign" joins the list, so the signature covers every other field with its
    // raw, not form-encoded, value.
    const std::string sign = baidu_signature(url, params, g_uConfig.SecretKey);
    params.insert(params.begin() + 6, {"sign", sign});
    std::string body;
    // Joins key=value pairs with '&'. Only values go through form_value; the keys are fixed plain
    // words.
    for (const auto &[key, value] : params) {
        if (!body.empty())
            body += '&';
        body += key + "=" + form_value(value);
    }
    printf("Baidu Push message =>\n%s\n", body.c_str());

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    // If the handle cannot be created, the job ends without a request or a log line.
    if (!curl)
        return;
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded;charset=utf-8"));
    std::string reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "BCCS_SDK/3.0");
    // POSTFIELDS keeps a pointer to body rather than a copy. body lives until the function
    // returns, after curl_easy_perform, so the pointer stays valid; the explicit size avoids a
    // strlen.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(g_uConfig.PushTimeout));
    // With PushTimeout 5, connecting may take 5 s and the whole transfer 15 s.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(g_uConfig.PushTimeout) + 10);
    // Stops libcurl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep_reply);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(curl.get());
    // A failure is only logged, with no retry. The reply is printed as received and never parsed.
    if (rc != CURLE_OK)
        fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    else
        printf("%s\n", reply.c_str());
}

std::unique_ptr<PushTargets> baidu_targets(const char *condition, std::string *group)
{
    // find_phone_pushid fills rows and returns the index of the last row filled, so rows 0..last
    // are used. A negative value ends the job.
    auto rows = std::make_unique<PhoneRows>();
    const int last = find_phone_pushid(condition, *rows);
    printf("[***] %d\n", last);
    if (last < 0)
        return nullptr;
    *group = json_escaped(group_id_of((*rows)[0]));
    return std::make_unique<PushTargets>(sort_push_targets(*rows, last, false));
}

} // namespace

std::string baidu_signature(std::string_view url, const Params &params, std::string_view secret)
{
    std::string text = "POST";
    text += url;
    for (const auto &[key, value] : params)
        text += key + "=" + value;
    text += secret;
    const std::string encoded = percent_encoded(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(encoded.data(), encoded.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // MD5 sets len to 16, so the signature is 32 upper-case hex characters.
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

int baidu_call_push(const char *condition)
{
    std::string group;
    const auto t = baidu_targets(condition, &group);
    if (!t)
        return 0;
    // With no group the description is the empty object "{}".
    const std::string description = group.empty() ? "{}" : "{\"ID\":\"" + group + "\"}";
    baidu_post("CALL", description, *t);
    return 0;
}

int baidu_alarm_push(int code, const char *condition)
{
    std::string group;
    const auto t = baidu_targets(condition, &group);
    if (!t)
        return 0;
    // For group "G1" and code 3 this builds {"ID":"G1","AlarmNo":"3"}. alarm_is_normal picks the
    // title NORMAL or ALARM. Both jobs return 0 whatever happens.
    std::string description = "{";
    if (!group.empty())
        description += "\"ID\":\"" + group + "\",";
    description += "\"AlarmNo\":\"" + std::to_string(code) + "\"}";
    baidu_post(alarm_is_normal(code) ? "NORMAL" : "ALARM", description, *t);
    return 0;
}

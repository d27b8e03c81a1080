// Reading the RezoZOZ's reply to a phone lookup into a fixed table of rows,
// and the SQL condition naming one account. The reply comes from the network:
// only the bytes that arrived are read, and values are cut to their fields.
#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "push/push_internal.h"

namespace {

struct JsonDeleter {
    void operator()(json_object *j) const { json_object_put(j); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;
struct TokenerDeleter {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

// Parses the first JSON value of text (what follows it is ignored). On failure
// *error_at is where the parser stopped.
JsonPtr parse_first(std::string_view text, std::size_t *error_at)
{
    std::unique_ptr<json_tokener, TokenerDeleter> tok(json_tokener_new());
    if (!tok)
        return nullptr;
    JsonPtr obj(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
    if (!obj)
        *error_at = json_tokener_get_parse_end(tok.get());
    return obj;
}

const json_object *member(const json_object *obj, const char *key)
{
    json_object *out = nullptr;
    return json_object_object_get_ex(obj, key, &out) ? out : nullptr;
}

const char *string_or_null(const json_object *item)
{
    return item != nullptr && json_object_is_type(item, json_type_string)
               ? json_object_get_string(const_cast<json_object *>(item))
               : nullptr;
}

template <std::size_t N> void copy_field(char (&dst)[N], const json_object *item)
{
    if (const char *v = string_or_null(item))
        snprintf(dst, N, "%s", v);
}

const char *text_or_empty(const json_object *item)
{
    const char *v = string_or_null(item);
    return v != nullptr ? v : "";
}

// The "data" array of a reply object whose "success" is true, else null.
const json_object *data_array(const json_object *root)
{
    if (root == nullptr || !json_object_is_type(root, json_type_object))
        return nullptr;
    const json_object *ok = member(root, "success");
    if (ok == nullptr || !json_object_is_type(ok, json_type_boolean) || !json_object_get_boolean(ok))
        return nullptr;
    const json_object *data = member(root, "data");
    return data != nullptr && json_object_is_type(data, json_type_array) ? data : nullptr;
}

std::string_view find_in(std::string_view hay, std::string_view needle, std::size_t from = 0)
{
    const std::size_t at = hay.find(needle, from);
    return at == std::string_view::npos ? std::string_view() : hay.substr(at);
}

} // namespace

int parse_phone_reply(const char *reply, std::size_t len, PhoneRows &rows, int *elements_seen,
                      std::size_t *error_at)
{
    if (elements_seen != nullptr)
        *elements_seen = 0;
    std::size_t err_dummy = 0;
    if (error_at == nullptr)
        error_at = &err_dummy;
    const std::string_view text(reply, len);
    constexpr std::string_view kMark = "{\"success\":";
    const std::string_view first = find_in(text, kMark);
    if (first.empty())
        return -1;
    const JsonPtr root = parse_first(first, error_at);
    if (!root) {
        *error_at += static_cast<std::size_t>(first.data() - reply);
        return -2;
    }
    const json_object *data = data_array(root.get());
    JsonPtr second;
    if (data == nullptr && first.size() > 11) {
        // Some servers send a status object before the one with the rows.
        const std::string_view next = find_in(first, kMark, 11);
        if (!next.empty()) {
            second = parse_first(next, error_at);
            if (!second) {
                *error_at += static_cast<std::size_t>(next.data() - reply);
                return -2;
            }
            data = data_array(second.get());
        }
    }
    if (data == nullptr)
        return -1;
    const int elements = static_cast<int>(json_object_array_length(data));
    if (elements_seen != nullptr)
        *elements_seen = elements;
    const int kept = std::min(elements, kPhoneRowsMax);
    if (elements > kPhoneRowsMax)
        printf("phone list of %d rows cut to %d\n", elements, kPhoneRowsMax);
    for (int i = 0; i < kept; ++i) {
        const json_object *el = json_object_array_get_idx(data, static_cast<std::size_t>(i));
        PhonePushTarget &row = rows[static_cast<std::size_t>(i)];
        copy_field(row.ID, member(el, "ID"));
        printf("\t[0]\tID = %s\n", row.ID);
        copy_field(row.PushID, member(el, "IpTableNote"));
        printf("\t[1]\tPUSHID = %s\n", row.PushID);
        copy_field(row.FCMID, member(el, "FCM"));
        printf("\t[2]\tFCMID = %s\n", row.FCMID);
        const json_object *sub = member(el, "SubCode");
        if (const char *v = string_or_null(sub))
            row.SysType = static_cast<int32_t>(strtol(v, nullptr, 10));
        printf("\t[3]\tSYSTYPE = %s\n", text_or_empty(sub));
        printf("\t[4]\tName = %s\n", text_or_empty(member(el, "NickName")));
        copy_field(row.State, member(el, "State"));
        printf("\t[5]\tSTATE = %s\n\n", row.State);
    }
    return kept;
}

std::string account_condition(std::string_view account_id)
{
    // The account comes from a SIP request: quotes are doubled so that it stays
    // one SQL value.
    std::string out = "ID='";
    for (char c : account_id) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

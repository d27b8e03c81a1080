// Reading the REST server's replies: the envelope ("success", "data",
// "action"), the certificate checksums it carries, and a firmware list of the
// cloud auto-update. Pure functions of the reply text and the configuration,
// called by the REST job thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <json-c/json.h>

#include "core/config.h"
#include "update/update_internal.h"

namespace {

// A deleter that lets unique_ptr drop its reference to a parsed tree with json_object_put.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};

// The text of a member: strings as they are, anything else as JSON.
bool member_text(json_object *obj, const char *key, std::string &out)
{
    json_object *m = nullptr;
    if (!json_object_object_get_ex(obj, key, &m) || m == nullptr)
        return false;
    // A non-string member comes back as its JSON text, so an object "data" reaches
    // pem_needs_from_reply as text, which parses it again. Both the string "5" and the number 5
    // give "5".
    out = json_object_is_type(m, json_type_string) ? json_object_get_string(m) : json_object_to_json_string(m);
    return true;
}

int brand_row(int brand)
{
    // Brand 1 picks the second table row; every other value, including negatives, picks the first.
    return brand == 1 ? 1 : 0;
}

// One checksum against its stored digest: the verdict line, and the need bit when they differ.
unsigned compare_checksum(json_object *data, const char *key, const char *stored, const char *what, unsigned need)
{
    std::string sum;
    // A missing checksum member gives no verdict line and no need bit, so that file is not
    // fetched.
    if (!member_text(data, key, sum))
        return 0;
    // The comparison is exact and case-sensitive, so a digest that differs only in letter case
    // still counts as changed.
    if (sum != stored) {
        printf("%s PEM file MD5 Different, need update\n", what);
        return need;
    }
    printf("%s PEM file MD5 Same\n", what);
    return 0;
}

} // namespace

RestReply parse_rest_reply(std::string_view body)
{
    RestReply r;
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr)
        return r;
    std::unique_ptr<json_object, JsonPut> root(
        json_tokener_parse_ex(tok, body.data(), static_cast<int>(std::min<std::size_t>(body.size(), 1 << 30))));
    // Only a parse that completed counts; a malformed or truncated body leaves every field false.
    const bool whole = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    if (!root || !whole || !json_object_is_type(root.get(), json_type_object))
        return r;
    r.parsed = true;
    json_object *s = nullptr;
    // A success member that is not a boolean, such as the string "true", leaves success false.
    if (json_object_object_get_ex(root.get(), "success", &s) && json_object_is_type(s, json_type_boolean))
        r.success = json_object_get_boolean(s) != 0;
    r.has_data = member_text(root.get(), "data", r.data);
    r.has_action = member_text(root.get(), "action", r.action);
    return r;
}

const char *pem_checksum_action(int brand, bool notification)
{
    static constexpr const char *kActions[2][2] = {
        {"getvarnoHaIosPemChecksum", "getvarnoHaIosNtPemChecksum"},
        {"getvarnoVeIosPemChecksum", "getvarnoVeIosNtPemChecksum"},
    };
    return kActions[brand_row(brand)][notification ? 1 : 0];
}

const char *pem_download_name(int brand, PemNeed need)
{
    static constexpr const char *kNames[2][4] = {
        {"pem/varno_Halden/halden_key.pem.gz", "pem/varno_Halden/halden_services.pem.gz",
         "pem/varno_Halden/halden_key_nt.pem.gz", "pem/varno_Halden/halden_services_nt.pem.gz"},
        {"pem/varno_Veltrona/veltrona_key.pem.gz", "pem/varno_Veltrona/veltrona_services.pem.gz",
         "pem/varno_Veltrona/veltrona_key_nt.pem.gz", "pem/varno_Veltrona/veltrona_services_nt.pem.gz"},
    };
    // Any need other than the first three values maps to column 3.
    const int col = need == kNeedVoipKey ? 0 : need == kNeedVoipServices ? 1 : need == kNeedNtKey ? 2 : 3;
    return kNames[brand_row(brand)][col];
}

unsigned pem_needs_from_reply(const RestReply &reply, int brand)
{
    if (!reply.success || !reply.has_data || !reply.has_action)
        return 0;
    // The action must equal one of this brand's two checksum actions; a reply naming any other
    // action gives 0.
    const bool voip = reply.action == pem_checksum_action(brand, false);
    const bool nt = reply.action == pem_checksum_action(brand, true);
    if (!voip && !nt)
        return 0;
    std::unique_ptr<json_object, JsonPut> data(json_tokener_parse(reply.data.c_str()));
    if (!data || !json_object_is_type(data.get(), json_type_object))
        return 0;
    unsigned need = 0;
    // The lock is held while the stored digests are read, so install_pem_file cannot rewrite one
    // of them between the two compares.
    std::lock_guard<std::mutex> lock(pem_digest_mutex);
    if (voip) {
        need |= compare_checksum(data.get(), "keychecksum", g_uConfig.KEYPEMMD5, "IOS APN KEY", kNeedVoipKey);
        need |= compare_checksum(data.get(), "servicechecksum", g_uConfig.SERVICEPEMMD5, "IOS APN SERVICE",
                                 kNeedVoipServices);
    } else {
        need |= compare_checksum(data.get(), "keychecksum", g_uConfig.KEYNTPEMMD5, "IOS Notification KEY", kNeedNtKey);
        need |= compare_checksum(data.get(), "servicechecksum", g_uConfig.SERVICENTPEMMD5, "IOS Notification SERVICE",
                                 kNeedNtServices);
    }
    return need;
}

bool cloud_list_offer(std::string_view reply, std::string &name, std::string &version)
{
    // Only the text before the first NUL byte counts.
    reply = reply.substr(0, reply.find('\0'));
    const auto names = split_update_list(reply);
    if (names.empty())
        return false;
    // Only the last name in the list is considered. For "auto_update_" followed by 15 characters,
    // the version is taken from character 12 onward.
    name = std::string(names.back());
    version = offered_version(name, kCloudVersionOffset);
    // A name too short to hold a whole version gives "" and is rejected here.
    if (version.size() != kVersionLen)
        return false;
    // The last six characters name a folder of the package: digits only.
    for (std::size_t i = kVersionLen - 6; i < kVersionLen; ++i)
        if (version[i] < '0' || version[i] > '9')
            return false;
    // Every character must be above space and must not be a slash, backslash or double quote;
    // bytes above 0x7F pass this test.
    for (const char c : version)
        if (static_cast<unsigned char>(c) < 0x21 || c == '/' || c == '\\' || c == '"')
            return false;
    return true;
}

// Installing a fresh APNs certificate file for the push helper. The file is
// named by its target: the four names map to the four installed files and
// their digests in the configuration. The digest is stored only once the file
// is in place, so a failed install is tried again at the next check.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/file_digest.h"
#include "update/update_internal.h"

std::string pem_install_dir = "/home/gwuser/node.js/voice_command/";
std::mutex pem_digest_mutex;

namespace {

// Tested in this order: the notification names also end in "_key.pem" and "_services.pem".
constexpr PemTarget kPemTargets[] = {
    {"tion_key.pem", "KEYNTPEMMD5", "notification_key.pem", "KRV8810 NOTIFICATION PUSH key pem file get MD5 Error!\n"},
    {"tion_services.pem", "SERVICENTPEMMD5", "notification_services.pem",
     "KRV8810 NOTIFICATION PUSH service pem file get MD5 Error!\n"},
    {"_key.pem", "KEYPEMMD5", "voip_key.pem", "KRV8810 PUSHKit key pem file get MD5 Error!\n"},
    {"_services.pem", "SERVICEPEMMD5", "voip_services.pem", "KRV8810 PUSHKit service pem file get MD5 Error!\n"},
};

char *digest_field(const char *key)
{
    if (strcmp(key, "KEYNTPEMMD5") == 0)
        return g_uConfig.KEYNTPEMMD5;
    if (strcmp(key, "SERVICENTPEMMD5") == 0)
        return g_uConfig.SERVICENTPEMMD5;
    if (strcmp(key, "KEYPEMMD5") == 0)
        return g_uConfig.KEYPEMMD5;
    return g_uConfig.SERVICEPEMMD5;
}

} // namespace

const PemTarget *pem_target_for(std::string_view target)
{
    for (const auto &t : kPemTargets)
        if (target.find(t.match) != std::string_view::npos)
            return &t;
    return nullptr;
}

int install_pem_file(const char *src)
{
    const PemTarget *t = pem_target_for(src);
    if (t == nullptr)
        return -1;
    char hex[33] = {};
    if (calculate_md5(src, hex, nullptr, nullptr) != 0) {
        printf("%s", t->md5_error);
        return -1;
    }
    const std::string installed = pem_install_dir + t->installed;
    // The ".bak" copy is the temporary file: the installed file is replaced
    // by one rename, so the push helper never sees it missing or half written.
    const std::string bak = installed + ".bak";
    if (install_copy(src, bak.c_str(), 0) < 0 || rename(bak.c_str(), installed.c_str()) != 0) {
        printf("install %s fail!\n", installed.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> lock(pem_digest_mutex);
    calculate_md5(installed.c_str(), hex, digest_field(t->digest_key), t->digest_key);
    return 0;
}

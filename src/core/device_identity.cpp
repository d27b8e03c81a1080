// Start-up's last facts about the board: certificate digests and serial number.
#include "core/device_identity.h"

#include <cstdio>

#include "core/config.h"
#include "core/file_digest.h"

char device_sn[64];

void derive_device_sn(const char *login_uid)
{
    std::snprintf(device_sn, sizeof device_sn, "27001%.8s", login_uid ? login_uid : "");
}

void update_pem_digests()
{
    struct Pem {
        const char *path;
        char *stored;
        const char *key;
    };
    const Pem pems[] = {
        {"/home/gwuser/node.js/voice_command/voip_key.pem", g_uConfig.KEYPEMMD5, "KEYPEMMD5"},
        {"/home/gwuser/node.js/voice_command/voip_services.pem", g_uConfig.SERVICEPEMMD5, "SERVICEPEMMD5"},
        {"/home/gwuser/node.js/voice_command/notification_key.pem", g_uConfig.KEYNTPEMMD5, "KEYNTPEMMD5"},
        {"/home/gwuser/node.js/voice_command/notification_services.pem", g_uConfig.SERVICENTPEMMD5,
         "SERVICENTPEMMD5"},
    };
    char hex[33];
    for (const Pem &p : pems)
        calculate_md5(p.path, hex, p.stored, p.key);
}

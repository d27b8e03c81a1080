// Where the push providers are reached. An installation (or a test bench)
// points them elsewhere with "push.ini" in the working directory, read once at
// start-up like "p2psvc.ini":
//
//   [jpush]
//   host=api.jpush.cn            JPush v3 interface, https://<host>/v3/push
//   [gcm]
//   host=fcm.googleapis.com      GCM interface, https://<host>/gcm/send
//   cacert=                      CA file that signs the GCM host's certificate
//   [baidu]
//   host=api.tuisong.baidu.com   http://<host>/rest/3.0/push/batch_device
//   url=http://push.baidu.com    web address carried in the messages
#include <minIni.h>

#include <array>
#include <cstring>

#include "push/push_internal.h"

namespace {

PushSettings settings{"api.jpush.cn", "fcm.googleapis.com", "", "api.tuisong.baidu.com",
                      "http://push.baidu.com"};

template <std::size_t N>
void read_value(const char *section, const char *key, char (&value)[N], const char *path)
{
    std::array<char, N> def{};
    memcpy(def.data(), value, N);
    ini_gets(section, key, def.data(), value, static_cast<int>(N), path);
}

} // namespace

void push_settings_load(const char *path)
{
    read_value("jpush", "host", settings.jpush_host, path);
    read_value("gcm", "host", settings.gcm_host, path);
    read_value("gcm", "cacert", settings.gcm_cacert, path);
    read_value("baidu", "host", settings.baidu_host, path);
    read_value("baidu", "url", settings.baidu_url, path);
}

const PushSettings &push_settings()
{
    return settings;
}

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

#include "push/push_internal.h"

namespace {

PushSettings settings{"api.jpush.cn", "fcm.googleapis.com", "", "api.tuisong.baidu.com", "http://push.baidu.com"};

std::string read_value(const char *section, const char *key, const std::string &def, const char *path)
{
    std::array<char, 256> buf{};
    ini_gets(section, key, def.c_str(), buf.data(), static_cast<int>(buf.size()), path);
    return buf.data();
}

} // namespace

void push_settings_load(const char *path)
{
    settings.jpush_host = read_value("jpush", "host", settings.jpush_host, path);
    settings.gcm_host = read_value("gcm", "host", settings.gcm_host, path);
    settings.gcm_cacert = read_value("gcm", "cacert", settings.gcm_cacert, path);
    settings.baidu_host = read_value("baidu", "host", settings.baidu_host, path);
    settings.baidu_url = read_value("baidu", "url", settings.baidu_url, path);
}

const PushSettings &push_settings()
{
    return settings;
}

// Where the maker's firmware-list and REST servers are: built-in defaults,
// overridden by "update.ini" in the working directory, so an installation
// (and the test sandbox) can point the gateway at its own servers.
#include <minIni.h>

#include <mutex>

#include "update/update_internal.h"

namespace {

constexpr int kFirmwarePort = 8006;
constexpr int kRestPort = 8090;

std::string read_text(const char *section, const char *key, const char *def, const char *path)
{
    char buf[128] = {};
    ini_gets(section, key, def, buf, sizeof buf, path);
    return buf;
}

int read_port(const char *section, int def, const char *path)
{
    const long v = ini_getl(section, "port", def, path);
    return v > 0 && v < 65536 ? static_cast<int>(v) : def;
}

} // namespace

UpdateServers load_update_servers(const char *path)
{
    return {
        read_text("firmware", "host", HUB_UPDATE_FWLIST_HOST, path),
        read_port("firmware", kFirmwarePort, path),
        read_text("rest", "host", HUB_UPDATE_REST_HOST, path),
        read_port("rest", kRestPort, path),
    };
}

const UpdateServers &update_servers()
{
    static const UpdateServers servers = load_update_servers(kUpdateSettingsFile);
    return servers;
}

std::string rest_server_base()
{
    const UpdateServers &s = update_servers();
    return "http://" + s.rest_host + ":" + std::to_string(s.rest_port) + "/";
}

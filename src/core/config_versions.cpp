// Version bookkeeping in the configuration file ("HUBC_CFG", "UPDATE_CFG") and the IoT manager's
// version from its own file. Called at start-up and by the update thread.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/version.h"

namespace {

constexpr char DEFAULT_VERSION[] = "0.0.00";
constexpr char DEFAULT_TIME[] = "20170101-000000";

} // namespace

int read_iotm_version(char *dst, std::size_t size)
{
    if (size == 0)
        return 0;
    char version[32];
    char time[32];
    dst[0] = '\0';
    if (read_file_ini_string("iotm.ini", "IOTM_CNFG", "version", "", version, sizeof version) == 0)
        return 0;
    if (read_file_ini_string("iotm.ini", "IOTM_CNFG", "time", "", time, sizeof time) == 0)
        snprintf(dst, size, "%s", version);
    else
        snprintf(dst, size, "%s-%s", version, time);
    return 0;
}

void check_version()
{
    char version[32];
    char time[32];
    read_ini_string("HUBC_CFG", "version", version, DEFAULT_VERSION);
    read_ini_string("HUBC_CFG", "time", time, DEFAULT_TIME);
    std::string stored = std::string(version) + "-" + time;
    if (stored != HUBC_FULL_VERSION) {
        write_ini_string("HUBC_CFG", "version", HUBC_VERSION);
        write_ini_string("HUBC_CFG", "time", HUBC_BUILD_TIME);
    }
}

void read_auto_update_version(char *dst, std::size_t size)
{
    char version[32];
    char time[32];
    read_ini_string("UPDATE_CFG", "version", version, DEFAULT_VERSION);
    read_ini_string("UPDATE_CFG", "time", time, DEFAULT_TIME);
    snprintf(dst, size, "%s_%.8s", version, time);
}

int write_auto_update_version(const char *v)
{
    std::string_view text(v);
    std::string version(text.substr(0, 6));
    std::string date(text.size() > 7 ? text.substr(7, 8) : std::string_view());
    int rc = write_ini_string("UPDATE_CFG", "version", version.c_str());
    if (rc != 1)
        return rc;
    return write_ini_string("UPDATE_CFG", "time", date.c_str());
}

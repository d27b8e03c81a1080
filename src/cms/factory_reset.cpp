// The factory reset (code 28: the CMS's "factory" or the factory key's long
// press), run by a detached worker of the CMS command thread: both indicators
// flash, the RezoZOZ database is restored from its default dump, the IoT
// manager's data goes, the identity and registration settings return to
// their factory values, and the gateway reboots.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cms/cms_internal.h"
#include "cms/config_commands.h"
#include "cms/config_commands_internal.h"
#include "core/config.h"
#include "core/io_process_link.h"
#include "core/system_cmd.h"

namespace {

constexpr char kFactoryGroupId[] = "Z0000001";
constexpr char kFactoryCallNumber[] = "1,2,3,4";
constexpr int kFlashPattern = 3;

void pause_s(const FactoryPaths &paths, unsigned seconds)
{
    if (paths.pause_scale != 0)
        sleep(seconds * paths.pause_scale);
}

// The database client as the board's administrator (the local root account,
// which the board's database accepts without a password on its socket), fed
// with the default dump. The result is not examined: a second run follows.
void restore_database(const FactoryPaths &paths)
{
    static const char *const argv[] = {"mysql", "--user=root", "cms_mini", nullptr};
    if (run_command(argv, paths.sql_dump) < 0)
        printf("Database restore from %s could not be run\n", paths.sql_dump);
}

void factory_settings()
{
    // Under the JSON lock: the event loop's handlers read these settings.
    JasonLock lock;
    if (strcmp(g_uConfig.GroupID, kFactoryGroupId) != 0) {
        snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "%s", kFactoryGroupId);
        write_ini_string("7_VDPSet", "GroupID", g_uConfig.GroupID);
    }
    if (g_uConfig.SubID != 1) {
        g_uConfig.SubID = 1;
        write_ini_int("7_VDPSet", "SubID", 1);
    }
    if (strcmp(g_uConfig.CallNumber, kFactoryCallNumber) != 0) {
        snprintf(g_uConfig.CallNumber, sizeof g_uConfig.CallNumber, "%s", kFactoryCallNumber);
        write_ini_string("7_VDPSet", "CallNumber", g_uConfig.CallNumber);
    }
    if (g_uConfig.RegisterIP != 0) {
        g_uConfig.RegisterIP = 0;
        write_ini_int("7_VDPSet", "RegisterIP", 0);
    }
}

} // namespace

void cms_factory_reset_with(const FactoryPaths &paths, bool reboot)
{
    printf("Run Setfactory Start...\n");
    set_option_led(kFlashPattern);
    set_wan_led(kFlashPattern);
    restore_database(paths);
    pause_s(paths, 2);
    restore_database(paths);
    pause_s(paths, 1);
    std::error_code ec;
    std::filesystem::remove_all(paths.iotm_data, ec);
    printf("Run Setfactory OK\n");
    factory_settings();
    pause_s(paths, 5);
    if (reboot)
        system_reboot();
}

void cms_factory_reset()
{
    cms_factory_reset_with(FactoryPaths{}, true);
}

// TEMPORARY: the configuration actions ("setConfig", network settings,
// factory reset, software versions) come with their own change. Until then
// the TCP port answers these requests as usual and nothing else happens;
// this file is the one place to delete when they land.
#include <cstdio>

#include "cms/config_commands.h"

int setconfig(json_object *)
{
    printf("Get setConfig\n");
    return 0;
}

void cms_apply_lan_settings(int) {}

void cms_factory_reset() {}

void cms_software_version(const char *) {}

// Learning the CMS's address from its "CMS-Address" announcements (event-loop
// thread). A new address is used at once but written to the configuration
// file only when it has been announced six times in a row, so a stray or
// spoofed announcement does not change what the gateway finds after a reboot.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cms/cms_internal.h"
#include "core/config.h"
#include "core/lan_info.h"

int hascmsip;
int cms_ip_cnt;

namespace {
// CmsIP changes on the loop thread while the CMS command thread and its
// workers connect to it: both sides copy it under this lock.
std::mutex cms_ip_mutex;
} // namespace

CmsIpText cms_ip()
{
    CmsIpText out{};
    const std::lock_guard<std::mutex> lock(cms_ip_mutex);
    snprintf(out.data(), out.size(), "%s", g_uConfig.CmsIP);
    return out;
}

namespace {

constexpr int kRepeatsBeforeWrite = 4;

void copy_address(char *dst, std::size_t size, const char *src)
{
    snprintf(dst, size, "%.15s", src);
}

} // namespace

CmsAddressStep cms_address_learn(const char *address)
{
    // The gateway's own address is a valid CMS address only on the LAN that
    // registration uses (a CMS running on the gateway itself).
    const int own_lan = g_uConfig.RegisterIP != 0 ? 1 : 0;
    for (int i = 0; i < 2; ++i) {
        if (strcmp(address, mylan[i].Ip) == 0 && i != own_lan)
            return CmsAddressStep::Ignored;
    }
    printf("[%s, %s]\n", g_uConfig.CmsIP, address);
    if (strcmp(address, g_uConfig.CmsIP) != 0) {
        {
            const std::lock_guard<std::mutex> lock(cms_ip_mutex);
            copy_address(g_uConfig.CmsIP, sizeof g_uConfig.CmsIP, address);
        }
        cms_ip_cnt = 0;
        return CmsAddressStep::Changed;
    }
    if (cms_ip_cnt < kRepeatsBeforeWrite) {
        ++cms_ip_cnt;
        return CmsAddressStep::Counted;
    }
    if (strcmp(address, ini_cms_ip) == 0)
        return CmsAddressStep::Repeated;
    printf("************* cms ip write to ini file ***************\n");
    copy_address(ini_cms_ip, sizeof ini_cms_ip, g_uConfig.CmsIP);
    write_ini_string("7_VDPSet", "CmsIP", g_uConfig.CmsIP);
    return CmsAddressStep::Persisted;
}

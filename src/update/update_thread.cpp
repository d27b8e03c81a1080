// The update thread: every 5 seconds one step of the CMS-driven update pass,
// plus the gateway's periodic housekeeping: the hourly time broadcast, the
// daily certificate check at a per-gateway random time, the 30-second
// watchdog feed to the I/O process, the one-time start-up requests and the
// cloud auto-update countdown. Reports go to the CMS command thread through
// the CMS command queue; certificate and cloud queries run as jobs of their
// own and never hold this thread up.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "cms/cmd_queue.h"
#include "core/child_process.h"
#include "core/config.h"
#include "core/console.h"
#include "core/detached_thread.h"
#include "core/http_get.h"
#include "core/io_process_link.h"
#include "core/lan_info.h"
#include "core/net_config.h"
#include "core/system_cmd.h"
#include "core/update_trailer.h"
#include "core/version.h"
#include "cms/cms_protocol.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace {

constexpr char kSignature[] = "VELTRONA_KRV330";
constexpr long kMinUpdateFile = 500000;
constexpr char kAutoUpdateArchive[] = "/var/update/AutoUpdate.tar.gz";

struct UpdateComponent {
    const char *list_path;
    const char *download_path;
    const char *install_path;
};
constexpr UpdateComponent kComponents[kUpdateIndexes] = {
    {"/Apps/Common/DMZ/FWList.ashx?nameStartsWith=RIZIV_K", "/DietPi/HUB_core", "/var/update/HUB_core"},
    {"/Apps/Common/DMZ/FWList.ashx?nameStartsWith=RIZIV_M", "/DietPi/iotm", "/var/update/iotm"},
    {"/Apps/Common/DMZ/FWList.ashx?nameStartsWith=RIZIV_U", "/var/tmp/AutoUpdate.bin", nullptr},
};

// Runs a program with its arguments, no shell in between, and waits for it.
void run_args(const char *const argv[])
{
    wait_program(spawn_program(argv));
}

class CmsUpdatePort final : public UpdatePort {
public:
    int fetch_list(int index, std::string &reply) override
    {
        char url[256];
        snprintf(url, sizeof url, "http://%s/%s", g_uConfig.CmsIP, kComponents[index].list_path);
        char buf[kListBufferSize] = {};
        HttpListSink sink{0, buf, static_cast<int32_t>(sizeof buf)};
        const int rc = get_update_list(url, &sink);
        reply.assign(buf, static_cast<std::size_t>(sink.length));
        return rc;
    }
    int download(int index, const std::string &name) override
    {
        const std::string url = std::string("http://") + g_uConfig.CmsIP +
                                "/Apps/Common/DMZ/FWDownload.ashx?name=" + url_escaped(name);
        printf("\n%s\n", url.c_str());
        const char *path = kComponents[index].download_path;
        const int rc = get_httpserver_file(url.c_str(), path, kMinUpdateFile, 60);
        // Nothing of a failed download stays where a later step could take it for a file.
        if (rc != 0)
            unlink(path);
        return rc;
    }
    int check_file(int index) override { return check_crc32(kComponents[index].download_path, kSignature); }
    void discard_file(int index) override { unlink(kComponents[index].download_path); }
    void install(int index, const std::string &offered) override
    {
        const char *dl = kComponents[index].download_path;
        if (index != 2) {
            if (install_copy(dl, kComponents[index].install_path, 0) < 0)
                printf("install %s fail!\n", kComponents[index].install_path);
            sleep(2);
            unlink(dl);
            return;
        }
        cut_cp(dl, kAutoUpdateArchive);
        sleep(2);
        unlink(dl);
        write_auto_update_version(offered.c_str());
        const char *const tar[] = {"/bin/tar", "zxvf", kAutoUpdateArchive, "-C", "/var/update", "--no-same-owner",
                                   nullptr};
        run_args(tar);
        sleep(2);
        unlink(kAutoUpdateArchive);
    }
    std::string current_version(int index) override
    {
        char v[64] = {};
        if (index == 0)
            return HUBC_FULL_VERSION;
        if (index == 1)
            read_iotm_version(v);
        else
            read_auto_update_version(v);
        return v;
    }
    void report(int step, const std::string &text) override { report_update_step(step, text); }
    std::string serial() override { return fwupdate_serial(); }
    void clear_serial() override { fwupdate_serial_clear(); }
    void remember_serial(int index, const std::string &sn) override
    {
        write_ini_string("fwupdate", update_tag(index), sn.c_str());
    }
    void sleep_s(int seconds) override { sleep(static_cast<unsigned>(seconds)); }
    int retry_delay_s() override
    {
        const char *dot = strrchr(mylan[0].Ip, '.');
        return dot != nullptr ? atoi(dot + 1) : 0;
    }
    void reboot() override { system_reboot(); }
    std::string group_id() override { return g_uConfig.GroupID; }
    int sub_id() override { return g_uConfig.SubID; }
};

// The hourly work: time broadcast at each new hour; at 4 o'clock the day's
// certificate check is set to a random time, different per gateway so the
// maker's server is not asked by every gateway at once.
class Housekeeping {
public:
    Housekeeping()
    {
        const time_t now = time(nullptr);
        struct tm lt {};
        localtime_r(&now, &lt);
        hour_ = lt.tm_hour;
    }

    void run(time_t now)
    {
        if (now - last_run_ < 20)
            return;
        last_run_ = now;
        struct tm lt {};
        localtime_r(&now, &lt);
        if (lt.tm_hour != hour_) {
            if (lt.tm_hour == 4) {
                std::minstd_rand rng(static_cast<unsigned>(mylan[0].Mac[4] * 256 + mylan[0].Mac[5] + now));
                pem_check_at_ = now + 120 + static_cast<time_t>(rng() & 0x7FFF);
            }
            SendBroadcastTimeSync(0, g_uConfig.TimeSync);
            hour_ = lt.tm_hour;
        }
        if (pem_check_at_ != 0 && now >= pem_check_at_) {
            pem_checksum_query();
            pem_check_at_ = 0;
        }
    }

private:
    int hour_;
    time_t last_run_ = 0;
    time_t pem_check_at_ = 0;
};

// Requests that wait until the gateway has been up for half a minute.
void start_up_requests()
{
    char id[16] = {};
    if (get_rezozoz_riziv_id(id) == 0 && id[0] != '\0' && strncmp(id, g_uConfig.GroupID, 8) != 0) {
        const std::string line(56, '=');
        printf("%s\n", line.c_str());
        printf("=============== Change HUBC ID : %s =============\n", id);
        printf("%s\n", line.c_str());
        snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "%.8s", id);
        write_ini_string("7_VDPSet", "GroupID", g_uConfig.GroupID);
    }
    if (set_router() == 0)
        queue_cms_cmd(7, 0, 0);
    if (devicedb < 0)
        queue_cms_cmd(0x28, 0, 1);
    if (phonedb < 0)
        queue_cms_cmd(0x29, 0, 1);
    queue_cms_cmd(0x35, 0, 1);
    queue_cms_text(0x0E, 1, mylan[g_uConfig.RegisterIP == 1 ? 1 : 0].Ip);
    pem_checksum_query();
}

// Opened by start-up once the facts the thread reads are written.
std::atomic<bool> start_up_done{false};

} // namespace

void report_update_step(int step, const std::string &text)
{
    queue_cms_text(0x1E, static_cast<std::uint8_t>(step), text);
}

void thread_fwupdate()
{
    printf("Start Thread thread_fwupdate\n");
    watchdog_flg = 0;
    start_up_done.wait(false);
    Housekeeping housekeeping;
    CmsUpdatePort port;
    UpdatePass pass(port);
    bool started = false;
    for (unsigned round = 1;; ++round) {
        housekeeping.run(time(nullptr));
        pass.step(chkupdate.exchange(0) != 0);
        sleep(5);
        if (round % 6 == 0) {
            if (watchdog_flg == 0)
                semd_riziv_mq("watchdog", "on", "0", "HUB_core");
            if (!started) {
                started = true;
                start_up_requests();
            }
        }
        unsigned char left = watch_dog_update_tm.load();
        while (left != 0 && !watch_dog_update_tm.compare_exchange_weak(left, static_cast<unsigned char>(left - 1))) {
        }
        if (left == 1)
            check_fwupdate("auto_update_");
    }
}

int fwupdate_init()
{
    return start_detached_thread("thread_fwupdate", thread_fwupdate);
}

void fwupdate_go()
{
    start_up_done = true;
    start_up_done.notify_all();
}

void report_finished_updates()
{
    struct Pending {
        const char *tag;
        char *sn;
    };
    const Pending pending[] = {{"HubC", hubc_fwupdate_sn}, {"IotM", iotm_fwupdate_sn}};
    for (const auto &p : pending) {
        if (p.sn[0] == '\0')
            continue;
        report_update_step(5, step_sn_text(5, g_uConfig.GroupID, g_uConfig.SubID, p.sn));
        write_ini_string("fwupdate", p.tag, "");
        p.sn[0] = '\0';
    }
}

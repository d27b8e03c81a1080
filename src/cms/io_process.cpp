// The I/O-process thread: reads the I/O process's answers and key events
// (type-2 records on queue 0x6288) and acts on them. The hardware facts it
// learns (processor and hardware version, the P2P UID in the hardware) are
// kept for the System document; the two keys start the group query and
// pairing, the network defaults or the factory reset.
//
// The text is read under jason_mutex, like every JSON text of the service;
// what a key does (connections, commands, seconds of waiting before a reboot)
// happens after the lock is released, so a key press never holds up the CMS
// protocol on the event loop.
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "cms/config_commands_internal.h"
#include "cms/iotm_link.h"
#include "cms/queue_text.h"
#include "core/config.h"
#include "core/io_process_link.h"
#include "core/lan_info.h"
#include "core/net_config.h"
#include "core/system_cmd.h"
#include "core/text_utils.h"

char tutkuid_info[32];

namespace {

constexpr long kAnswerType = 2;
// Info texts keep at most this many characters, whatever their field holds.
constexpr std::size_t kInfoTextMax = 31;
constexpr int kPairingPort = 53520;

struct RizivIoRecord {
    long type;
    char text[RIZIV_IO_TEXT_SIZE];
};

void read_member(void *ctx, std::string_view key, std::string_view value)
{
    auto *a = static_cast<IoAnswer *>(ctx);
    if (key == "success")
        copy_field(a->success, value);
    else if (key == "name")
        copy_field(a->name, value);
    else if (key == "stat")
        copy_field(a->stat, value);
}

void keep_info(char *field, std::size_t size, const char *stat)
{
    copy_field(field, std::min(size, kInfoTextMax + 1), stat);
}

// One interface back to its default, through the same complete-file install
// as the CMS's network settings: a stanza that cannot be rewritten, or a file
// that cannot be written, leaves the installed file as it was rather than cut
// the board off its network.
void lan_default(const char *ifname, int dhcp, const char *ip, const char *gateway)
{
    LanInfo rec{};
    rec.Dhcp = static_cast<int16_t>(dhcp);
    copy_field(rec.Ip, ip);
    copy_field(rec.Mask, "255.255.255.0");
    copy_field(rec.Gateway, gateway);
    if (install_lan_settings(ifname, rec, kInterfacesPath) == InstallResult::Failed)
        printf("%s parameter not set default: interfaces file not written\n", ifname);
}

void option_key_short()
{
    printf("Option key short press\n");
    SendIOTFindMyGroup(0);
    send_iotm_device_release("127.0.0.1", kPairingPort);
    send_iotm_device_pair("127.0.0.1", kPairingPort);
    get_adminuid_tm = time(nullptr) + 30;
}

void option_key_long()
{
    printf("Option key long press\n");
    lan_default("eth0", 1, "192.168.0.100", "192.168.0.1");
    sleep(3);
    lan_default("eth1", 0, "192.168.100.100", "192.168.100.1");
    printf("lan parameter set default, system reboot\n");
    sleep(3);
    system_reboot();
}

// The hardware's UID replaces the configured one and the gateway restarts to
// log in under it.
void adopt_hardware_uid(const char *uid)
{
    write_ini_string("7_VDPSet", "Tutk_UID", "");
    sleep(1);
    write_ini_string("7_VDPSet", "ETutk_UID", uid);
    sleep(2);
    printf("Get reboot\n");
    system_reboot();
}

} // namespace

int io_answer_read(const char *text, std::size_t size, IoAnswer *out)
{
    *out = IoAnswer{};
    return queue_text_walk(text, size, read_member, out);
}

bool tutkuid_is_hardware_uid(const char *uid, const char *configured)
{
    const std::size_t n = strnlen(uid, 32);
    if (n < 20)
        return false;
    return uid[16] == '1' && uid[17] == '1' && uid[18] == '1' && uid[19] == 'A' && strcmp(uid, configured) != 0;
}

void io_process_answer(const char *text, std::size_t size)
{
    IoAnswer a{};
    enum class Act { None, OptionShort, OptionLong, FactoryLong, AdoptUid } act = Act::None;
    std::array<char, sizeof a.stat> uid{};
    {
        JasonLock lock;
        if (io_answer_read(text, size, &a) < 0 || strcmp(a.success, "true") != 0)
            return;
        const std::string_view name = a.name;
        const std::string_view stat = a.stat;
        if (name == "r1ver") {
            keep_info(r1ver_info, sizeof r1ver_info, a.stat);
            printf("R1 Cpu information : %s\n", r1ver_info);
        } else if (name == "hwver") {
            keep_info(hwver_info, sizeof hwver_info, a.stat);
            printf("HW information : %s\n", hwver_info);
        } else if (name == "tutkuid") {
            keep_info(tutkuid_info, sizeof tutkuid_info, a.stat);
            printf("TUTK UID : %s\n", tutkuid_info);
            if (tutkuid_is_hardware_uid(tutkuid_info, g_uConfig.ETutk_UID)) {
                copy_field(uid.data(), uid.size(), tutkuid_info);
                act = Act::AdoptUid;
            }
        } else if (name == "button" && stat == "short") {
            act = Act::OptionShort;
        } else if (name == "button" && stat == "long") {
            act = Act::OptionLong;
        } else if (name == "fbutton" && stat == "short") {
            printf("Factory key short press\n");
        } else if (name == "fbutton" && stat == "long") {
            act = Act::FactoryLong;
        }
    }
    switch (act) {
    case Act::OptionShort:
        option_key_short();
        break;
    case Act::OptionLong:
        option_key_long();
        break;
    case Act::FactoryLong:
        printf("Factory key long press\n");
        queue_cms_cmd(28, 0, 0);
        break;
    case Act::AdoptUid:
        adopt_hardware_uid(uid.data());
        break;
    case Act::None:
        break;
    }
}

void thread_Riziv_IO_Proc()
{
    int id = msgget(RIZIV_IO_MSG_KEY, IPC_CREAT | 0600);
    if (id < 0) {
        fprintf(stderr, "Creat RIZIV_IO Message Error：%s\a\n", strerror(errno));
        exit(1);
    }
    printf("RIZIV_IO Message Create OK!\n");
    printf("Start Thread Riziv_IO_Proc\n");
    RizivIoRecord rec{};
    for (;;) {
        const ssize_t n = msgrcv(id, &rec, RIZIV_IO_TEXT_SIZE, kAnswerType, 0);
        if (n < 0) {
            // A queue removed under us is made again; other failures are
            // retried after a pause instead of spinning.
            const int err = errno;
            if (err == EIDRM || err == EINVAL) {
                const int again = msgget(RIZIV_IO_MSG_KEY, IPC_CREAT | 0600);
                if (again >= 0)
                    id = again;
            }
            if (err != EINTR)
                usleep(100 * 1000);
            continue;
        }
        io_process_answer(rec.text, static_cast<std::size_t>(n));
    }
}

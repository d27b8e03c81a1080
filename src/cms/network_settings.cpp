// New interface settings from the CMS (codes 13 and 15 of the CMS command
// thread): the pending settings of both LANs, and their installation in the
// interfaces file followed by a reboot.
//
// The interfaces file decides whether the board can be reached after the
// reboot, so it is never left half-written: the new file is written in full
// to a private temporary file beside the live one, flushed to disk and renamed
// over it, and the previous file stays as "interfaces.bak". Any failure leaves
// the live file as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "cms/config_commands.h"
#include "cms/config_commands_internal.h"
#include "core/config.h"
#include "core/net_config.h"
#include "core/system_cmd.h"
#include "core/unique_fd.h"

namespace {

constexpr std::size_t kInterfacesMax = 32 * 1024;
constexpr unsigned kRebootPauseSeconds = 3;

// Written by "setConfig" on the event-loop thread, read by the CMS command thread.
std::mutex pending_mutex;
std::array<LanInfo, 2> pending{};
std::array<bool, 2> pending_known{};

bool read_file(const char *path, std::string *out, mode_t *mode)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *mode = st.st_mode & 07777;
    std::string text;
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(buf.data(), static_cast<std::size_t>(n));
        if (text.size() > kInterfacesMax)
            return false;
    }
    *out = std::move(text);
    return true;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Puts text in place at path: a new file of its own (mkstemp, so nobody can
// have prepared it), written, flushed and renamed over path.
bool replace_file(const std::string &path, std::string_view text, mode_t mode, const char **failed_step)
{
    std::string temp = folder_of(path) + "/.hub-interfaces.XXXXXX";
    UniqueFd fd(mkstemp(temp.data()));
    if (!fd.valid()) {
        *failed_step = "cannot create a temporary file";
        return false;
    }
    const bool ok = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), text) && fsync(fd.get()) == 0;
    const bool closed = close(fd.release()) == 0;
    if (!ok || !closed) {
        *failed_step = "cannot write the new file";
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        *failed_step = "cannot rename the new file into place";
        unlink(temp.c_str());
        return false;
    }
    return true;
}

void sync_folder(const std::string &folder)
{
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        fsync(fd.get());
}

// Values that cannot stand in the interfaces file as an address.
const char *refused_value(const LanInfo &r)
{
    for (const char *v : {r.Ip, r.Mask, r.Gateway, r.Dns}) {
        if (strnlen(v, sizeof r.Ip) == sizeof r.Ip)
            return "a value is too long";
        if (v[0] != '\0' && !is_ipv4_text(v))
            return "a value is no IPv4 address";
    }
    return nullptr;
}

} // namespace

LanInfo pending_lan(int lan)
{
    const std::size_t i = lan != 0 ? 1 : 0;
    std::lock_guard lock(pending_mutex);
    if (!pending_known[i]) {
        // A request that leaves the DHCP mode alone must not switch the
        // interface to static: the pending mode starts as the current one.
        pending[i] = LanInfo{};
        pending[i].Dhcp = static_cast<int16_t>(i == 0 ? g_uConfig.HomeDhcp : g_uConfig.CommunityDhcp);
        pending_known[i] = true;
    }
    return pending[i];
}

void set_pending_lan(int lan, const LanInfo &record)
{
    const std::size_t i = lan != 0 ? 1 : 0;
    std::lock_guard lock(pending_mutex);
    pending[i] = record;
    pending_known[i] = true;
}

void reset_pending_lans()
{
    std::lock_guard lock(pending_mutex);
    pending_known = {};
}

InstallResult install_lan_settings(const char *ifname, const LanInfo &record, const char *live_path)
{
    const std::string live = live_path;
    const std::string backup = live + ".bak";
    const char *failed = nullptr;
    std::string old_text;
    std::string new_text;
    mode_t mode = 0644;
    if ((failed = refused_value(record)) != nullptr) {
        // nothing to do: the reason is printed below
    } else if (!read_file(live_path, &old_text, &mode)) {
        failed = "cannot read it";
    } else if (rewrite_interfaces(old_text, ifname, &record, &new_text) != 0) {
        failed = "its stanza cannot be rewritten";
    } else if (new_text == old_text) {
        printf("Network settings of %s: %s already holds them\n", ifname, live_path);
        return InstallResult::Unchanged;
    } else if (replace_file(backup, old_text, mode, &failed) && replace_file(live, new_text, mode, &failed)) {
        sync_folder(folder_of(live));
        printf("Network settings of %s written to %s, previous file kept as %s\n", ifname, live_path,
               backup.c_str());
        return InstallResult::Installed;
    }
    printf("Network settings of %s not applied (%s): %s left as it was\n", ifname, failed, live_path);
    return InstallResult::Failed;
}

void cms_apply_lan_settings(int code)
{
    const int lan = code == 15 ? 1 : 0;
    install_lan_settings(lan == 0 ? "eth0" : "eth1", pending_lan(lan), kInterfacesPath);
    // The settings changed (or the request would not have been queued): the
    // reboot also brings memory and board back in step when the file could
    // not be written.
    sleep(kRebootPauseSeconds);
    system_reboot();
}

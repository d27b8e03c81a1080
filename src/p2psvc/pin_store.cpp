// The app's pin store; see pin_store.h. Several apps (processes, or clients
// in one process) may meet the same new gateway at once: the file is locked
// while it is read and appended, so a key is pinned once and a second,
// different key offered meanwhile is refused.
#include "p2psvc/pin_store.h"

#include "p2psvc/device_key.h"
#include "p2psvc/device_registry.h"
#include "p2psvc/net_util.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace p2psvc {
namespace {

// flock() does not keep apart two descriptors of one process that race for
// the same file; this does.
std::mutex pin_file_mutex;

std::string today_utc()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

bool read_all(int fd, std::string &out)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

PinStore::Verdict PinStore::check(const std::string &uid, std::string_view public_key, std::string &why) const
{
    const std::string offered = base64_encode(public_key);
    std::lock_guard guard(pin_file_mutex);
    // Opened for appending only when it may be written: a store that is
    // only read (pins given in advance, pin required) may be read-only.
    UniqueFd fd(::open(path_.c_str(), (require_pin_ ? O_RDONLY : O_RDWR | O_CREAT | O_APPEND) | O_CLOEXEC, 0600));
    if (!fd.valid() && !(require_pin_ && errno == ENOENT)) {
        why = "pin store " + path_ + " unusable: " + std::strerror(errno);
        return Verdict::Unusable;
    }
    std::string text;
    if (fd.valid() && (::flock(fd.get(), require_pin_ ? LOCK_SH : LOCK_EX) != 0 || !read_all(fd.get(), text))) {
        why = "pin store " + path_ + " unreadable: " + std::strerror(errno);
        return Verdict::Unusable;
    }
    const ParsedRegistry pins = parse_registry(text);
    std::string expected;
    auto [lo, hi] = pins.keys.equal_range(uid);
    for (auto it = lo; it != hi; ++it) {
        if (it->second == public_key) {
            return Verdict::Known;
        }
        expected += (expected.empty() ? "" : " or ") + base64_encode(it->second);
    }
    if (!expected.empty()) {
        why = "gateway " + uid + " key changed: expected " + expected + ", offered " + offered +
              "; if the gateway was re-provisioned, remove its line from " + path_;
        return Verdict::Changed;
    }
    if (require_pin_) {
        why = "gateway " + uid + " has no pinned key in " + path_ + " (offered " + offered + ")";
        return Verdict::NotPinned;
    }
    std::string line = registry_line(uid, public_key) + " first seen " + today_utc() + "\n";
    if (!text.empty() && text.back() != '\n') {
        line.insert(0, "\n");
    }
    if (!write_all(fd.get(), line)) {
        why = "cannot pin the key of gateway " + uid + " in " + path_ + ": " + std::strerror(errno);
        return Verdict::Unusable;
    }
    return Verdict::FirstUse;
}

} // namespace p2psvc

// The relay's device registry: which public key may log in under which UID.
// The operator keeps it as a text file, one device key a line:
//
//   # comment
//   UID ed25519 BASE64-PUBLIC-KEY [anything after is a note]
//
// A UID may have more than one line while its key is being changed (either
// key logs in); removing every line of a UID revokes it. The relay reads the
// file again whenever it changes, so several relays can share one file.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace p2psvc {

struct ParsedRegistry {
    std::multimap<std::string, std::string> keys; // UID -> raw 32-byte public key
    std::vector<std::string> errors;              // "line N: why" for lines that were skipped
};

ParsedRegistry parse_registry(std::string_view text);

/// The registry line for a device.
std::string registry_line(std::string_view uid, std::string_view public_key);

class DeviceRegistry {
public:
    explicit DeviceRegistry(std::string path) : path_(std::move(path)) {}

    /// Reads the file again if it changed since the last look. True when
    /// the keys changed. Problems go to standard error once per change.
    bool refresh();

    bool registered(const std::string &uid) const { return keys_.count(uid) != 0; }
    /// The registered key of uid that made sig over msg; empty when none did.
    std::string key_that_signed(const std::string &uid, std::string_view msg, std::string_view sig) const;
    /// True while public_key is still registered for uid.
    bool holds(const std::string &uid, std::string_view public_key) const;
    std::size_t size() const { return keys_.size(); }

private:
    std::string path_;
    bool loaded_ = false;
    bool missing_reported_ = false;
    timespec mtime_{};
    off_t size_ = -1;
    ino_t inode_ = 0;
    std::multimap<std::string, std::string> keys_;
};

} // namespace p2psvc

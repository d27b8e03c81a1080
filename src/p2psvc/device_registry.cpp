/*
 * Turns the operator's registry text into a map from UID to raw public keys, and keeps a
 * DeviceRegistry's copy in step with the file. refresh stats the file and rereads it only when its
 * modification time, size or inode differ from those of the last successful read. It hands the
 * text to parse_registry, whose per-line errors are logged and skipped. Lookups read only the map
 * that the latest refresh left, and that map is empty while the file cannot be stat'ed.
 */
#include "p2psvc/device_registry.h"

#include "p2psvc/device_key.h"
#include "p2psvc/wire_frame.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace p2psvc {

namespace {

// Spaces, tabs and carriage returns all separate words, so CRLF files parse the same. The views
// point into line and live only as long as the text does.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

} // namespace

ParsedRegistry parse_registry(std::string_view text)
{
    ParsedRegistry r;
    std::size_t line_no = 0;
    while (!text.empty()) {
        // Blank and comment lines are counted as well, so the numbers in the errors match the
        // file. A last line with no newline is still parsed.
        ++line_no;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Everything from '#' on is dropped, so a note may trail an entry. Base64 never contains
        // '#'.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        const auto w = words(line);
        if (w.empty()) {
            continue;
        }
        const std::string where = "line " + std::to_string(line_no) + ": ";
        // Words past the third are ignored, which is how the trailing note is allowed.
        if (w.size() < 3) {
            r.errors.push_back(where + "expected UID, key type and key");
            continue;
        }
        if (!valid_uid(w[0])) {
            r.errors.push_back(where + "UID must be 20 capital letters and digits");
            continue;
        }
        if (w[1] != "ed25519") {
            r.errors.push_back(where + "unknown key type");
            continue;
        }
        const auto key = base64_decode(w[2]);
        if (!key || key->size() != kPublicKeySize) {
            r.errors.push_back(where + "key is not 32 bytes of base64");
            continue;
        }
        // The multimap keeps every line of a UID as a separate entry, even a repeated identical
        // key.
        r.keys.emplace(std::string(w[0]), *key);
    }
    return r;
}

std::string registry_line(std::string_view uid, std::string_view public_key)
{
    return std::string(uid) + " ed25519 " + base64_encode(public_key);
}

bool DeviceRegistry::refresh()
{
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        // The message prints once per run of failures, and the flag resets as soon as stat works
        // again.
        if (!missing_reported_) {
            missing_reported_ = true;
            std::fprintf(stderr, "p2prelay: device registry %s unreadable; no gateway can log in\n", path_.c_str());
        }
        loaded_ = false;
        // Only the first failure after keys were held reports a change; later failures return
        // false.
        const bool changed = !keys_.empty();
        keys_.clear();
        size_ = -1;
        return changed;
    }
    missing_reported_ = false;
    // All four stamps must match to skip the read. A file replaced by rename changes its inode
    // even when its time and size happen to match.
    if (loaded_ && st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
        st.st_size == size_ && st.st_ino == inode_) {
        return false;
    }
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "p2prelay: device registry %s unreadable\n", path_.c_str());
        // The stamps are left untouched, so the next refresh tries the read again.
        return false; // keep what was read last
    }
    ParsedRegistry parsed = parse_registry(text.str());
    for (const auto &e : parsed.errors) {
        std::fprintf(stderr, "p2prelay: %s %s (skipped)\n", path_.c_str(), e.c_str());
    }
    loaded_ = true;
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    inode_ = st.st_ino;
    // A rewrite that leaves the same entries returns false even though the file was read again.
    const bool changed = parsed.keys != keys_;
    keys_ = std::move(parsed.keys);
    return changed;
}

std::string DeviceRegistry::key_that_signed(const std::string &uid, std::string_view msg, std::string_view sig) const
{
    // Each key of the UID is tried in turn, so during a key change either key verifies. The key
    // returned tells the caller which one signed.
    auto [lo, hi] = keys_.equal_range(uid);
    for (auto it = lo; it != hi; ++it) {
        if (verify_signature(it->second, msg, sig)) {
            return it->second;
        }
    }
    return {};
}

bool DeviceRegistry::holds(const std::string &uid, std::string_view public_key) const
{
    auto [lo, hi] = keys_.equal_range(uid);
    for (auto it = lo; it != hi; ++it) {
        // A byte comparison against the raw 32-byte key.
        if (it->second == public_key) {
            return true;
        }
    }
    return false;
}

} // namespace p2psvc

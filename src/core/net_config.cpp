// Network set-up changes, run by the CMS command thread (new interface settings,
// then reboot) and by the update thread (static routes). The interfaces file is
// only prepared here; installing it is the caller's step.
#include "core/net_config.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "core/net_config_internal.h"

namespace {

constexpr size_t kInterfacesMax = 32 * 1024;
constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view s)
{
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// Blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(kBlanks, pos)) != std::string_view::npos) {
        size_t end = line.find_first_of(kBlanks, pos);
        if (end == std::string_view::npos)
            end = line.size();
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

bool has_word(std::string_view line, std::string_view word)
{
    for (auto w : words(line)) {
        if (w == word)
            return true;
    }
    return false;
}

// Position of "iface" when it is not commented out, else npos.
size_t live_iface(std::string_view line)
{
    size_t at = line.find("iface");
    if (at == std::string_view::npos || line.substr(0, at).find('#') != std::string_view::npos)
        return std::string_view::npos;
    return at;
}

// The header line of the interface's stanza: "iface" not behind a "#" and the interface
// name as a word after it ("eth1" must not pick "eth10" or "eth1:0").
bool is_stanza_of(std::string_view line, std::string_view ifname)
{
    size_t at = live_iface(line);
    return at != std::string_view::npos && has_word(line.substr(at + 5), ifname);
}

// Lines that belong to the file's structure rather than to the stanza above them; added
// settings go before them.
bool is_structure_line(std::string_view line)
{
    auto w = words(line);
    if (w.empty() || w[0].starts_with("#"))
        return true;
    for (std::string_view kw :
         {"auto", "source", "source-directory", "mapping", "rename", "no-auto-down", "no-scripts"}) {
        if (w[0] == kw)
            return true;
    }
    return w[0].starts_with("allow-");
}

std::string_view field_text(const char (&field)[16])
{
    return {field, strnlen(field, sizeof(field))};
}

struct Setting {
    std::string_view keyword;
    std::string_view value;
};

// The values come from the CMS. A line break in one would put lines of the sender's choosing
// into the stanza ("up" commands run as root when the interface comes up).
bool has_control_char(std::string_view value)
{
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

} // namespace

int rewrite_interfaces(std::string_view text, const char *ifname, const LanInfo *record, std::string *out)
{
    if (ifname == nullptr || record == nullptr || out == nullptr || ifname[0] == '\0')
        return -1;
    const std::array<Setting, 4> settings{{{"address", field_text(record->Ip)},
                                           {"netmask", field_text(record->Mask)},
                                           {"gateway", field_text(record->Gateway)},
                                           {"dns-nameservers", field_text(record->Dns)}}};
    for (const Setting &s : settings) {
        if (has_control_char(s.value))
            return -1;
    }
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!trim(line).empty())
            lines.push_back(line);
        pos = end + 1;
    }

    std::string result;
    size_t i = 0;
    for (; i < lines.size() && !is_stanza_of(lines[i], ifname); ++i)
        result.append(lines[i]).append("\n");
    if (i == lines.size() || !has_word(lines[i], "inet"))
        return -1;
    result.append("iface ").append(ifname).append(record->Dhcp != 0 ? " inet dhcp\r\n" : " inet static\r\n");
    ++i;

    std::array<bool, 4> met{};
    size_t insert_at = result.size(); // behind the stanza's last setting line
    auto all_met = [&] { return met[0] && met[1] && met[2] && met[3]; };
    for (; i < lines.size() && !all_met(); ++i) {
        std::string_view line = lines[i];
        if (line.starts_with("iface"))
            break;
        if (live_iface(line) != std::string_view::npos)
            return -1;
        auto w = words(line);
        std::string_view first = w.empty() ? std::string_view() : w[0];
        bool replaced = false;
        for (size_t k = 0; k < settings.size() && !replaced; ++k) {
            if (met[k] || first != settings[k].keyword)
                continue;
            met[k] = true;
            if (!settings[k].value.empty()) {
                result.append(settings[k].keyword).append(" ").append(settings[k].value).append("\r\n");
                replaced = true;
            }
        }
        if (!replaced)
            result.append(line).append("\n");
        if (!is_structure_line(line))
            insert_at = result.size();
    }

    // A static stanza without one of the lines (say, one that was DHCP before) gets it.
    if (record->Dhcp == 0) {
        std::string added;
        for (size_t k = 0; k < settings.size(); ++k) {
            if (!met[k] && !settings[k].value.empty())
                added.append(settings[k].keyword).append(" ").append(settings[k].value).append("\r\n");
        }
        result.insert(insert_at, added);
    }
    for (; i < lines.size(); ++i)
        result.append(lines[i]).append("\n");
    *out = std::move(result);
    return 0;
}

int set_lan_config_files(const char *ifname, const LanInfo *record, const char *in_path, const char *out_path)
{
    std::ifstream in(in_path, std::ios::binary);
    if (!in)
        return -1;
    std::string text(kInterfacesMax + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || static_cast<size_t>(in.gcount()) > kInterfacesMax)
        return -1;
    text.resize(static_cast<size_t>(in.gcount()));

    std::string result;
    if (rewrite_interfaces(text, ifname, record, &result) != 0)
        return -1;
    unlink(out_path);
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << result;
    out.close();
    return out ? 0 : -1;
}

int set_lan_config(const char *ifname, const LanInfo *record)
{
    return set_lan_config_files(ifname, record, "/etc/network/interfaces", "/tmp/interfaces");
}

std::string router_command(std::string_view row)
{
    // Only dotted addresses go into the shell command: a row comes from the CMS.
    std::vector<std::string> addresses;
    size_t pos = 0;
    while (pos <= row.size()) {
        size_t comma = row.find(',', pos);
        if (comma == std::string_view::npos)
            comma = row.size();
        std::string item(trim(row.substr(pos, comma - pos)));
        pos = comma + 1;
        if (item.empty())
            continue;
        in_addr a{};
        if (inet_pton(AF_INET, item.c_str(), &a) != 1)
            break;
        addresses.push_back(item);
    }
    if (addresses.size() != 3)
        return {};
    return "route add -net " + addresses[0] + " netmask " + addresses[1] + " gw " + addresses[2] +
           " dev eth1";
}

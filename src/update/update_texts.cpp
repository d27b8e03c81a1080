// The pure rules of the CMS-driven update: reading a list reply, the versions
// compared, and the step texts reported to the CMS. Kept apart from the thread
// so each rule is tested alone.
#include <cstdio>
#include <cstring>

#include "update/update_internal.h"

std::vector<std::string_view> split_update_list(std::string_view reply)
{
    std::vector<std::string_view> names;
    while (!reply.empty()) {
        const std::size_t comma = reply.find(',');
        const std::string_view item = reply.substr(0, comma);
        if (!item.empty())
            names.push_back(item);
        if (comma == std::string_view::npos)
            break;
        reply.remove_prefix(comma + 1);
    }
    return names;
}

std::string offered_version(std::string_view name, std::size_t offset)
{
    if (name.size() < offset + kVersionLen)
        return {};
    return std::string(name.substr(offset, kVersionLen));
}

std::string comparable_version(std::string_view stored)
{
    std::string v(stored.substr(0, kVersionLen));
    if (v.size() > 6)
        v[6] = '_';
    return v;
}

bool version_is_newer(std::string_view current, std::string_view offered)
{
    // A name too short to carry a version offers nothing: better to skip a
    // component than to install a file of unknown version.
    if (offered.size() != kVersionLen || offered.find('\0') != std::string_view::npos)
        return false;
    return current.compare(offered) < 0;
}

std::string url_escaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", u);
            out += buf;
        }
    }
    return out;
}

std::string step1_text(const char *group_id, int sub_id, const char *tag, std::string_view current,
                       std::string_view offered)
{
    std::string t = "\"Step\":\"1\",\"ID\":\"" + json_escaped(group_id) + "\",\"SubID\":\"" + std::to_string(sub_id) +
                    "\",\"SN\":\"\",\"SWoldVersion\":\"" + tag + json_escaped(current) + "\",\"SWnewVersion\":\"";
    if (!offered.empty())
        t += tag + json_escaped(offered);
    t += '"';
    return t;
}

std::string step_sn_text(int step, const char *group_id, int sub_id, std::string_view sn)
{
    return "\"Step\":\"" + std::to_string(step) + "\",\"ID\":\"" + json_escaped(group_id) + "\",\"SubID\":\"" +
           std::to_string(sub_id) + "\",\"SN\":\"" + json_escaped(sn) + "\"";
}

const char *update_tag(int index)
{
    static constexpr const char *kTags[kUpdateIndexes] = {"HubC", "IotM", "IotU"};
    return index >= 0 && index < kUpdateIndexes ? kTags[index] : "";
}

// Parsing of heartbeat texts, formatting of their replies and the comparison
// of a login field with a heartbeat's text.
#include "p2p/live_text.h"

#include <cstring>

LiveText parse_live_text(std::string_view text)
{
    LiveText out;
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        out.rtsp_close = text.find("RTSPCLOSE") != std::string_view::npos;
        out.ssh_open = text.find("SSHOPEN") != std::string_view::npos;
        out.ssh_close = text.find("SSHCLOSE") != std::string_view::npos;
        out.logout = text.find("LOGOUT") != std::string_view::npos;
        text = text.substr(0, dash);
    }
    const auto comma = text.find(',');
    out.device_id = text.substr(0, comma);
    if (comma == std::string_view::npos)
        return out;
    std::string_view rest = text.substr(comma + 1);
    const auto comma2 = rest.find(',');
    out.has_channel_id = true;
    out.channel_id = rest.substr(0, comma2);
    if (comma2 != std::string_view::npos) {
        out.has_nick_name = true;
        out.nick_name = rest.substr(comma2 + 1);
    }
    return out;
}

std::string format_live_reply(int sid, std::string_view device_id, const LiveReplyState &st)
{
    // Appended piece by piece into one string: g++ 12 at -O3 warns falsely
    // (-Wrestrict) when a literal is joined to a temporary with operator+.
    std::string out = "[";
    out += std::to_string(sid);
    out += ']';
    out.append(device_id);
    if (st.close_req) {
        out += "-RTSPCLOSE";
    } else if (st.rtsp_state > 2) {
        out += "-V:";
        out += std::to_string(st.app_vport);
        out += "@A:";
        out += std::to_string(st.app_aport);
    }
    return out;
}

bool field_equals(const char *field, std::size_t size, std::string_view text)
{
    const std::size_t n = std::min(text.size(), size - 1);
    return strnlen(field, size) == n && std::memcmp(field, text.data(), n) == 0;
}

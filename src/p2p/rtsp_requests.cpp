// Recognising and rewriting the apps' RTSP requests (see rtsp_requests.h).
// Every scan is bounded by the text the app sent; nothing here assumes a
// terminator or a line end.
#include "p2p/rtsp_requests.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "p2p/rtsp_session.h"

char ipcam_cmpstr[P2P_SESSIONS][32];
// Host and port taken from the accepted OPTIONS URL, stored next to the prefix.
char ipcam_dstip[P2P_SESSIONS][16];
int32_t ipcam_dstport[P2P_SESSIONS];
char cur_rtsp_cmd[P2P_SESSIONS][16];
uint8_t rtsp_pw_check[P2P_SESSIONS];

namespace {

constexpr std::string_view kScheme = "rtsp://";

std::string_view first_line(std::string_view text)
{
    // Leading newlines are skipped, and the line keeps any '\r' before its '\n'. For example,
    // "\n\nOPTIONS x\r\nCSeq" gives "OPTIONS x\r".
    const auto start = text.find_first_not_of('\n');
    if (start == std::string_view::npos)
        return {};
    text.remove_prefix(start);
    return text.substr(0, text.find('\n'));
}

void copy_text(char *dst, std::size_t size, std::string_view src)
{
    // Truncates to size - 1 bytes so the terminator always fits; size must be at least 1.
    const std::size_t n = src.size() < size ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Parses a decimal number of 1..5 digits in 1..65535 at the start of text.
int parse_port(std::string_view text, std::size_t *used)
{
    int value = 0;
    std::size_t i = 0;
    // Up to six digits are read so that a sixth makes i > 5 and rejects the number. "123456" fails
    // on its length and "65536" on its value. In both cases used still counts the digits read.
    while (i < text.size() && i < 6 && text[i] >= '0' && text[i] <= '9')
        value = value * 10 + (text[i++] - '0');
    *used = i;
    return i == 0 || i > 5 || value < 1 || value > 65535 ? -1 : value;
}

// True when the first line holds "<method> <prefix>".
bool line_has(int sid, std::string_view text, std::string_view method)
{
    // strnlen keeps the read inside the 32-byte slot even when the slot lacks a terminator.
    const std::string_view prefix(ipcam_cmpstr[sid], strnlen(ipcam_cmpstr[sid], sizeof ipcam_cmpstr[sid]));
    if (prefix.empty())
        return false;
    const std::string_view line = first_line(text);
    // Every place the method appears in the line is tried, not just the start of the line. A match
    // needs a space, the whole prefix, and at least one byte after the prefix.
    for (std::size_t at = line.find(method); at != std::string_view::npos; at = line.find(method, at + 1)) {
        const std::string_view rest = line.substr(at + method.size());
        if (rest.size() > prefix.size() && rest[0] == ' ' && rest.substr(1, prefix.size()) == prefix)
            return true;
    }
    return false;
}

// The first number after "client_port=" in the lines after the first; 0
// without one (or with a bad number).
int client_port(std::string_view text, bool *found)
{
    *found = false;
    const auto start = text.find_first_not_of('\n');
    // The search starts at the newline that ends the first line, so a client_port in the request
    // line is ignored. Text with no such newline gives 0 with found left false.
    const auto nl = start == std::string_view::npos ? start : text.find('\n', start);
    if (nl == std::string_view::npos)
        return 0;
    const std::string_view rest = text.substr(nl);
    const auto at = rest.find("client_port=");
    if (at == std::string_view::npos)
        return 0;
    *found = true;
    std::string_view value = rest.substr(at + 12);
    // The value ends at CR, LF or ';' and is capped at 32 bytes. Only the leading number counts:
    // "5000-5001;" gives 5000.
    value = value.substr(0, std::min<std::size_t>(value.find_first_of("\r\n;"), 32));
    printf("<<<< %.*s >>>>\n", static_cast<int>(value.size()), value.data());
    std::size_t used = 0;
    const int port = parse_port(value, &used);
    return port < 0 ? 0 : port;
}

int setup(int sid, std::string_view text, std::atomic<int32_t> &port_field)
{
    if (!line_has(sid, text, "SETUP"))
        return 0;
    bool found = false;
    // The port is stored even when it is 0. Only a missing header, not a bad number, sets
    // interleaved.
    port_field = client_port(text, &found);
    if (!found)
        tutk_rtsp_ch_data[sid].interleaved = 1;
    return 1;
}

// Appends src to out within cap - 1 bytes.
bool put(char *out, int cap, int &len, std::string_view src)
{
    if (static_cast<std::size_t>(cap - 1 - len) < src.size())
        return false;
    std::memcpy(out + len, src.data(), src.size());
    len += static_cast<int>(src.size());
    return true;
}

} // namespace

std::string_view rtsp_method(std::string_view text)
{
    const std::string_view line = first_line(text);
    const auto at = line.find(" rtsp://");
    if (at == std::string_view::npos)
        return {};
    return line.substr(0, at < 15 ? at : 15);
}

int isOptions(int sid, std::string_view text, int url_port)
{
    const std::string_view line = first_line(text);
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    std::string_view host;
    int port = 0;
    std::size_t camera_at = 0;
    const auto local = line.find(std::string("OPTIONS ").append(RTSP_LOCAL_PREFIX));
    if (local != std::string_view::npos) {
        host = "127.0.0.1";
        port = 54784;
        camera_at = local + 8 + RTSP_LOCAL_PREFIX.size();
    } else {
        const auto at = line.find("OPTIONS rtsp://");
        if (at == std::string_view::npos)
            return 0;
        const std::string_view after = line.substr(at + 15);
        const auto colon = after.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 15)
            return 0;
        host = after.substr(0, colon);
        if (host.find_first_of(" /") != std::string_view::npos)
            return 0;
        std::size_t used = 0;
        port = parse_port(after.substr(colon + 1), &used);
        if (port != url_port || colon + 1 + used >= after.size() || after[colon + 1 + used] != '/')
            return 0;
        camera_at = at + 15 + colon + 1 + used + 1;
    }

    std::string_view camera = line.substr(camera_at);
    // The camera part ends at the first space or '\r', and its host and port end at the first '/'.
    camera = camera.substr(0, camera.find_first_of(" \r"));
    const auto slash = camera.find('/');
    const std::string_view hostport = camera.substr(0, slash);
    const auto colon = hostport.find(':');
    const std::string_view ip = hostport.substr(0, colon);
    // With no ":port" the camera port stays 554. A port that is given must be valid and must fill
    // the rest of host:port.
    int cam_port = 554;
    if (colon != std::string_view::npos) {
        std::size_t used = 0;
        cam_port = parse_port(hostport.substr(colon + 1), &used);
        if (cam_port < 0 || colon + 1 + used != hostport.size())
            return 0;
    }
    // A camera is a dotted IPv4 address: three dots, four numbers.
    char ip_text[16];
    in_addr addr{};
    // Checked before copying so copy_text never cuts the address short.
    if (ip.size() >= sizeof ip_text)
        return 0;
    copy_text(ip_text, sizeof ip_text, ip);
    if (std::count(ip.begin(), ip.end(), '.') != 3 || inet_pton(AF_INET, ip_text, &addr) != 1)
        return 0;

    char prefix[sizeof ipcam_cmpstr[0]];
    // snprintf returns the full length it wanted, so a prefix longer than 31 bytes is caught here
    // and rejected.
    if (snprintf(prefix, sizeof prefix, "rtsp://%.*s:%d/", static_cast<int>(host.size()), host.data(), port) >=
        static_cast<int>(sizeof prefix))
        return 0;
    // Nothing is stored until every check has passed, so a rejected OPTIONS leaves the session's
    // earlier records as they were. The app ports are cleared for the SETUPs that follow.
    copy_text(ipcam_cmpstr[sid], sizeof ipcam_cmpstr[sid], prefix);
    copy_text(ipcam_dstip[sid], sizeof ipcam_dstip[sid], host);
    ipcam_dstport[sid] = port;
    copy_text(r.cam_ip, sizeof r.cam_ip, ip);
    r.cam_addr = addr.s_addr;
    r.cam_port = cam_port;
    r.app_vport = 0;
    r.app_aport = 0;
    return 1;
}

int isDescribe(int sid, std::string_view text)
{
    return line_has(sid, text, "DESCRIBE") ? 1 : 0;
}

int isPause(int sid, std::string_view text)
{
    return line_has(sid, text, "PAUSE") ? 1 : 0;
}

int isTeardown(int sid, std::string_view text)
{
    return line_has(sid, text, "TEARDOWN") ? 1 : 0;
}

int isGetParameter(int sid, std::string_view text)
{
    return line_has(sid, text, "GET_PARAMETER") ? 1 : 0;
}

int isSetup_Video(int sid, std::string_view text)
{
    if (!line_has(sid, text, "SETUP"))
        return 0;
    printf("[1]================\n");
    return setup(sid, text, tutk_rtsp_ch_data[sid].app_vport);
}

int isSetup_Audio(int sid, std::string_view text)
{
    // Matches any SETUP with the prefix, exactly as isSetup_Video does. The caller chooses which
    // of the two applies.
    return setup(sid, text, tutk_rtsp_ch_data[sid].app_aport);
}

int isPlay(int sid, std::string_view text)
{
    if (!line_has(sid, text, "PLAY"))
        return 0;
    tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
    const std::string_view line = first_line(text);
    const std::string_view prefix(ipcam_cmpstr[sid]);
    // line_has has already proved this search succeeds. The rest of the line after the prefix is
    // taken, including any " RTSP/1.0" tail.
    std::string_view rest = line.substr(line.find(std::string("PLAY ").append(prefix)) + 5 + prefix.size());
    // The URL is kept for the relay's own TEARDOWN, which adds its own line
    // end: a carriage return left here would double it.
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n'))
        rest.remove_suffix(1);
    char url[sizeof r.play_url];
    snprintf(url, sizeof url, "rtsp://%.*s", static_cast<int>(rest.size()), rest.data());
    copy_text(r.play_url, sizeof r.play_url, url);
    printf("rtsp url:%s\n", r.play_url);
    // The header is searched for in the whole text, and its value runs to the end of that line.
    const auto at = text.find("Session: ");
    if (at != std::string_view::npos) {
        std::string_view value = text.substr(at + 9);
        value = value.substr(0, value.find_first_of("\r\n"));
        copy_text(r.session_id, sizeof r.session_id, value);
        printf("rtsp session:%s\n", r.session_id);
    }
    return 1;
}

bool rtsp_has_authorization(std::string_view text)
{
    // The header must start a line after the first, compared case-insensitively. The request line
    // is never tested, and at least 14 bytes must follow the newline.
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        const std::string_view line = text.substr(at + 1, 14);
        if (line.size() == 14 && strncasecmp(line.data(), "Authorization:", 14) == 0)
            return true;
    }
    return false;
}

int rtsp_rewrite_request(std::string_view text, std::string_view prefix, const RtspRewrite &how, char *out,
                         int cap)
{
    // Returns the length written, or -1 when cap is below 1 or the result would not fit in cap - 1
    // bytes.
    if (cap < 1)
        return -1;
    int len = 0;
    out[0] = '\0';
    std::string_view rest = text;
    bool ok = true;
    if (!prefix.empty()) {
        if (how.line_only) {
            // Only the prefix that follows the method on the first line.
            const std::string_view line = first_line(text);
            // first_line may skip leading newlines, so its offset within text is needed to copy
            // everything before the URL.
            const auto line_at = static_cast<std::size_t>(line.data() - text.data());
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos && line.substr(sp + 1, prefix.size()) == prefix) {
                const std::size_t at = line_at + sp + 1;
                ok = put(out, cap, len, text.substr(0, at)) && put(out, cap, len, kScheme);
                rest = text.substr(at + prefix.size());
            }
        } else {
            for (auto at = rest.find(prefix); ok && at != std::string_view::npos; at = rest.find(prefix)) {
                ok = put(out, cap, len, rest.substr(0, at)) && put(out, cap, len, kScheme);
                rest.remove_prefix(at + prefix.size());
            }
        }
    }
    ok = ok && put(out, cap, len, rest);
    if (!ok)
        return -1;
    out[len] = '\0';
    // Only the first exact "client_port=A-(A+1)" pair is swapped. With from 5000 and to 6000,
    // "client_port=5000-5001" becomes "client_port=6000-6001".
    if (how.from_port > 0 && how.to_port > 0) {
        char from[48];
        char to[48];
        snprintf(from, sizeof from, "client_port=%d-%d", how.from_port, how.from_port + 1);
        snprintf(to, sizeof to, "client_port=%d-%d", how.to_port, how.to_port + 1);
        char *at = strstr(out, from);
        if (at != nullptr) {
            const int from_len = static_cast<int>(strlen(from));
            const int to_len = static_cast<int>(strlen(to));
            // The size after the swap is checked before anything moves, so out never grows beyond
            // cap - 1 bytes.
            if (len - from_len + to_len > cap - 1)
                return -1;
            // memmove handles the overlapping shift, and the +1 carries the terminator along with
            // the text.
            std::memmove(at + to_len, at + from_len, static_cast<std::size_t>(len - (at - out) - from_len + 1));
            std::memcpy(at, to, static_cast<std::size_t>(to_len));
            len += to_len - from_len;
        }
    }
    return len;
}

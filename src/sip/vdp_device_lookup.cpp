// Device-address lookup in the RezoZOZ device tree: one "execSQL" request on a
// fresh TCP connection, one reply read within a second. Called by the phone
// side SIP readers (to address a door station by its number), by start-up
// and by the console; it uses only its own connection, so any thread may call.
#include "sip/vdp_device_lookup.h"

#include <array>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/config.h"
#include "core/tcp_client.h"
#include "core/unique_fd.h"
#include "sip/vdp_device_lookup_query.h"

namespace {

using sv = std::string_view;

// Cut lengths of the four device-number parts in order ID, SubID, Code, SubCode; each part is
// trimmed to its cut after splitting.
constexpr std::size_t kPartCut[4] = {8, 4, 4, 4};
// Most bytes taken by the one receive; the reply buffer has one byte more, so the text always
// stays terminated.
constexpr int kReplyMax = 1024;

// True when the part holds no single or double quote, backslash or character below 0x20; an empty
// part passes.
bool safe_part(sv part)
{
    for (char c : part) {
        if (c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

// Deleter that frees the parsed cJSON tree on every return path of vdp_lookup_reply_ip.
struct JsonDelete {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};

} // namespace

int vdp_lookup_request(const char *device_number, char *out, std::size_t cap)
{
    std::array<sv, 4> parts{};
    std::size_t count = 0;
    // device_number must be a terminated string and not null.
    sv rest(device_number);
    while (count < parts.size()) {
        // Leading and repeated underscores are skipped, so a run of "_" counts as one separator:
        // "12_3__4" gives "12", "3", "4".
        const std::size_t begin = rest.find_first_not_of('_');
        if (begin == sv::npos)
            break;
        rest.remove_prefix(begin);
        const std::size_t end = rest.find('_');
        // The whole part is consumed before cutting, so extra characters are dropped, not carried
        // on: "123456789_12345_1_2" gives "12345678", "1234", "1", "2".
        parts[count] = rest.substr(0, end).substr(0, kPartCut[count]);
        if (!safe_part(parts[count]))
            return -1;
        ++count;
        if (end == sv::npos)
            break;
        rest.remove_prefix(end);
    }
    // With exactly three parts, SubCode stays empty and the query asks for SubCode=''.
    if (count < 3)
        return -1;
    const int n =
        snprintf(out, cap,
                 "{\"action\":\"execSQL\",\"data\":\"SELECT IP FROM system_device_tree WHERE (ID='%.*s' "
                 "AND SubID='%.*s' AND Code='%.*s' AND SubCode='%.*s')\"}",
                 static_cast<int>(parts[0].size()), parts[0].data(), static_cast<int>(parts[1].size()),
                 parts[1].data(), static_cast<int>(parts[2].size()), parts[2].data(),
                 static_cast<int>(parts[3].size()), parts[3].data());
    // snprintf returns the length it needed, so n >= cap means the request was cut, and it is
    // refused.
    return n > 0 && static_cast<std::size_t>(n) < cap ? 0 : -1;
}

int vdp_lookup_reply_ip(const char *reply, char *ip)
{
    printf("========> %s\n", reply);
    std::unique_ptr<cJSON, JsonDelete> root(cJSON_Parse(reply));
    if (!root) {
        const char *where = cJSON_GetErrorPtr();
        printf("Error before: [%s]\n", where != nullptr ? where : "");
        return -1;
    }
    const cJSON *success = cJSON_GetObjectItem(root.get(), "success");
    const cJSON *data = cJSON_GetObjectItem(root.get(), "data");
    // A missing key yields null, which fails these checks just like a wrong type.
    if (!cJSON_IsTrue(success) || !cJSON_IsArray(data) || cJSON_GetArraySize(data) < 1)
        return -1;
    const cJSON *value = cJSON_GetObjectItem(cJSON_GetArrayItem(data, 0), "IP");
    if (!cJSON_IsString(value) || value->valuestring == nullptr)
        return -1;
    // Cut to 15 characters plus terminator, to fit the 16-byte ip.
    snprintf(ip, 16, "%.15s", value->valuestring);
    printf("\t[0]\tIP = %s\n", ip);
    return 0;
}

int find_vdp_device_ip_at(const char *server_ip, int port, const char *device_number, char *ip)
{
    char request[512];
    if (vdp_lookup_request(device_number, request, sizeof request) < 0)
        return -1;

    int fd = -1;
    const int rc = SimpleConnectTcpServer(server_ip, port, &fd);
    UniqueFd sock(fd);
    if (rc < 0) {
        printf("[CONNECT] Failed to connect(RezozozServer) with ExecSQL...\n");
        return -1;
    }
    printf("Connect rezozoz Server(ExecSQL TCP) : %s : %d\n", server_ip, port);
    printf("Send rezozoz sql Cmd : %s\n", request);
    const int len = static_cast<int>(strlen(request));
    // A short write is only reported; the reply is still awaited.
    if (writes(sock.get(), request, len) != len)
        printf("rezozoz sql Cmd write error\n");

    // One receive, bounded by a one-second time-out: a silent or slow server
    // costs the caller at most that.
    timeval tv{1, 0};
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<char, kReplyMax + 1> reply{};
    // Only the first segment is read: a reply longer than kReplyMax is cut and then fails to parse
    // as JSON.
    const ssize_t n = recv(sock.get(), reply.data(), kReplyMax, 0);
    if (n <= 0) {
        printf("Get rezozoz sql data result \033[1;31m [Failed]\033[0m \n");
        return -1;
    }
    return vdp_lookup_reply_ip(reply.data(), ip);
}

int find_vdp_device_ip(const char *device_number, char *ip)
{
    // Asks the configured RezoZOZ address on the fixed SQL port.
    return find_vdp_device_ip_at(g_uConfig.RezoZozIP, REZOZOZ_SQL_PORT, device_number, ip);
}

// The gateway's own SQL requests to the RezoZOZ (administrator account, its
// gateway ID) and the console's device-list query. Each runs on the thread
// that asks (CMS command thread, update thread, console) and makes a few
// attempts on fresh connections; values are quoted for SQL and the statement
// escaped for JSON before it is sent.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cms/cms_internal.h"
#include "cms/cms_protocol.h"
#include "core/config.h"
#include "core/tcp_client.h"

namespace {

// TCP port of the RezoZOZ database service; every attempt in rezozoz_sql connects to it at the
// configured RezoZozIP.
constexpr int kRezozozDbPort = 61696;
// Port of the CMS server that get_system_device_list asks, at whatever host its caller passes in.
constexpr int kCmsPort = 53760;
// Tries per account request and per device-list request; every try opens a fresh connection.
constexpr int kAccountAttempts = 3;
constexpr int kListAttempts = 4;
// Printed when an answer is empty or its read fails; the loop then goes on to the next try.
constexpr const char *kFailed = "Get result \33[1;31m [Failed]\33[0m \n";

// A value inside single quotes of an SQL statement.
std::string sql_value(const char *text)
{
    // Doubles each single quote so the value cannot end its quoted SQL literal: it's becomes
    // it''s.
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        out += *p;
        if (*p == '\'')
            out += '\'';
    }
    return out;
}

std::string exec_sql(const std::string &statement)
{
    return "{\"action\":\"execSQL\",\"data\":\"" + cms_json_escape(statement) + "\"}";
}

std::string group_id()
{
    // GroupID may fill its 8 bytes without a terminator, so strnlen bounds the copy before the
    // text is quoted.
    return sql_value(std::string(g_uConfig.GroupID, strnlen(g_uConfig.GroupID, 8)).c_str());
}


// Sends request up to three times; accept decides on each answer. Returns 0
// when accepted, -1 after the last attempt (printing the banner).
template <typename Accept> int rezozoz_sql(const std::string &request, bool done_on_write, const char *banner,
                                           Accept accept)
{
    // Each failure path closes its socket before the next try, so no descriptor outlives an
    // attempt.
    for (int attempt = 0; attempt < kAccountAttempts; ++attempt) {
        int sock = -1;
        const int rc = SimpleConnectTcpServer(g_uConfig.RezoZozIP, kRezozozDbPort, &sock);
        if (rc < 0) {
            printf("[CONNECT] Failed to connect(RezozozServer) with ExecSQL...\n");
            if (sock >= 0)
                close(sock);
            continue;
        }
        printf("Connect rezozoz Server(ExecSQL TCPTCP) : %s : %d\n", g_uConfig.RezoZozIP, sock);
        printf("Send rezozoz sql Cmd : %s\n", request.c_str());
        if (writes(sock, request.data(), static_cast<int>(request.size())) < 0) {
            printf("rezozoz sql Cmd write error\n");
            close(sock);
            continue;
        }
        // Zeroed, so accept can search an answer shorter than the buffer as a terminated text.
        std::array<char, 256> answer{};
        const int n = reads(sock, answer.data(), static_cast<int>(answer.size()));
        close(sock);
        if (done_on_write)
            return -1;
        if (n <= 0) {
            printf("%s", kFailed);
            continue;
        }
        // A refused answer also uses up an attempt; the banner prints only after all three have
        // failed.
        if (accept(answer.data()))
            return 0;
    }
    printf("#####################################################\n");
    printf("%s", banner);
    printf("#####################################################\n");
    return -1;
}

} // namespace

int create_account(int index, const char *serial)
{
    const std::string sql = "INSERT INTO iot_system_device_tree (Code, SubCode, ID, SN)VALUES ('300', '0', '" +
                            group_id() + "_" + std::to_string(index) + "', '" + sql_value(serial) + "')";
    return rezozoz_sql(exec_sql(sql), true, "############# Create SQL Account Error ##############\n",
                       [](const char *) { return true; });
}

int delete_account(int index)
{
    const std::string sql =
        "DELETE FROM iot_system_device_tree where Code=300 AND ID='" + group_id() + "_" + std::to_string(index) + "'";
    return rezozoz_sql(exec_sql(sql), false, "############# Delete SQL Account Error ##############\n",
                       [](const char *answer) { return strstr(answer, "{\"success\":") != nullptr; });
}

int get_rezozoz_riziv_id(char *out)
{
    static constexpr const char *kMarker = "[{\"Value\":\"";
    return rezozoz_sql(exec_sql("SELECT Value FROM system_setting where Name='IOTID'"), false,
                       "############## Select SQL IOTID Error ###############\n", [out](const char *answer) {
                           // The answer must hold both the success flag and the marker. The 8
                           // bytes after the marker are then copied with a terminator, so
                           // [{"Value":"12345678"}] yields 12345678 and out must hold 9 bytes.
                           const char *at = strstr(answer, kMarker);
                           if (strstr(answer, "{\"success\":true") == nullptr || at == nullptr)
                               return false;
                           snprintf(out, 9, "%.8s", at + strlen(kMarker));
                           return true;
                       });
}

int get_system_device_list(const char *host)
{
    const std::string request = exec_sql("select ContactList from system_device_tree where Code=230 and SubCode=1 "
                                         "and ID='" +
                                         group_id() + "' and SubID=1");
    std::vector<char> buf(16385);
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        int sock = -1;
        // A failed connect ends the whole request at once with 0; only an empty or failed read is
        // retried.
        if (ConnectTcpServer(host, kCmsPort, &sock) < 0) {
            printf("[CONNECT] Failed to connect(Cms Server) with Device...\n");
            return 0;
        }
        printf("Connect Cms Server(TCP) : %s : %d\n", host, sock);
        printf("Send Cms Cmd : %s\n", request.c_str());
        writes(sock, request.data(), static_cast<int>(request.size()));
        const int n = readn(sock, buf.data(), 16384);
        if (n <= 0) {
            printf("%s", kFailed);
            printf("Disconnect Cms Server(TCP) : %d\n", sock);
            close(sock);
            continue;
        }
        close(sock);
        // The list is a JSON text embedded as a string: show it as plain JSON.
        std::string shown;
        const std::string_view in(buf.data(), static_cast<std::size_t>(n));
        // Strips the escaping of the embedded list. Backslashes go, a quote that opens a [ or {
        // goes, a quote right after ] or } goes, and @ becomes a comma. So
        // "ContactList":"[{\"a\":1}]" shows as "ContactList":[{"a":1}].
        for (std::size_t i = 0; i < in.size(); ++i) {
            const char c = in[i];
            if (c == '\\')
                continue;
            if (c == '"' && i + 1 < in.size() && (in[i + 1] == '{' || in[i + 1] == '['))
                continue;
            if (c == '"' && !shown.empty() && (shown.back() == '}' || shown.back() == ']'))
                continue;
            shown += c == '@' ? ',' : c;
        }
        printf("read size[%d]:%s\n", n, shown.c_str());
        // 1 means a list was read and shown; 0 means the connect failed or every attempt came back
        // empty.
        return 1;
    }
    return 0;
}

// The phone lookup of every push job: one execSQL request to the RezoZOZ per
// attempt, three attempts. Runs on the dispatcher thread and on the VoIP push
// threads; the reply is read by phone_reply.cpp.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/config.h"
#include "core/tcp_client.h"
#include "core/unique_fd.h"
#include "push/push_internal.h"

namespace {

constexpr int kRezozozSqlPort = 61696;
constexpr int kAttempts = 3;
constexpr int kReplySize = 4096;

// One attempt: the rows, -1 for a failed attempt.
int lookup_once(const std::string &request, PhoneRows &rows)
{
    printf("Connect rezozoz Server(ExecSQL TCPTCP) : %s : %d\n", g_uConfig.RezoZozIP, kRezozozSqlPort);
    int raw = -1;
    const int rc = SimpleConnectTcpServer(g_uConfig.RezoZozIP, kRezozozSqlPort, &raw);
    // Wrapping the descriptor before rc is checked gives sock ownership of it on every return,
    // including the failed connect.
    UniqueFd sock(raw);
    if (rc != 0) {
        printf("[CONNECT] Failed to connect(RezozozServer) with ExecSQL...\n");
        return -1;
    }
    printf("Send rezozoz sql Cmd : %s\n", request.c_str());
    if (writes(sock.get(), request.data(), static_cast<int>(request.size())) < 0) {
        printf("rezozoz sql Cmd write error\n");
        return -1;
    }
    auto reply = std::make_unique<std::array<char, kReplySize>>();
    // The reply comes from a single reads call into a buffer of kReplySize bytes, so only what
    // that call delivers is parsed.
    const int n = reads(sock.get(), reply->data(), kReplySize);
    printf("***======= push id data len : %d ======***\n", n);
    if (n <= 0) {
        printf("Get result \x1b[1;31m [Failed]\x1b[0m \n");
        return -1;
    }
    printf("===> %s\n", reply->data());
    std::size_t error_at = 0;
    const int count = parse_phone_reply(reply->data(), static_cast<std::size_t>(n), rows, nullptr, &error_at);
    if (count == -2)
        printf("Error before: [%s]\n", reply->data() + std::min(error_at, static_cast<std::size_t>(n)));
    // The element count becomes the index of the last row filled, so three rows give 2. An empty
    // array (0) or a parse failure (-1, -2) gives -1, and the caller tries again.
    return count > 0 ? count - 1 : -1;
}

} // namespace

int find_phone_pushid(const char *condition, PhoneRows &rows)
{
    std::string sql =
        "SELECT ID, IpTableNote, FCM, SubCode, NickName, State FROM iot_system_device_tree where "
        "Code=300 AND (";
    // A null or empty condition selects the household range: with GroupID G5 the clause reads ID
    // BETWEEN 'G5_1' AND 'G5_8'.
    if (condition == nullptr || condition[0] == '\0') {
        const std::string group = g_uConfig.GroupID;
        sql += "ID BETWEEN '" + group + "_1' AND '" + group + "_8'";
    } else {
        sql += condition;
    }
    sql += ")";
    // The SQL is escaped because it travels as one JSON string value.
    const std::string request = "{\"action\":\"execSQL\",\"data\":\"" + json_escaped(sql) + "\"}";
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Rows are cleared before each attempt so that a failed attempt leaves no partial rows
        // behind. The attempts follow one another without a pause.
        rows = PhoneRows{};
        const int last = lookup_once(request, rows);
        if (last >= 0)
            return last;
    }
    printf("#####################################################\n");
    printf("############# Read SQL PushID Error #################\n");
    printf("#####################################################\n");
    return -1;
}

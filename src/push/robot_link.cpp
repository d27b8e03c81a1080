// The robot push server link: one JSON envelope per TCP connection to port
// 9009 of RobotIP. The server turns envelopes into provider requests; nothing
// is read back. Used by the push jobs and by the IoT manager code.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/config.h"
#include "core/tcp_client.h"
#include "core/unique_fd.h"
#include "push/push.h"

namespace {
constexpr int kRobotPort = 9009;
}

int iotm2robot(const char *text)
{
    if (text == nullptr)
        return -1;
    int raw = -1;
    if (ConnectTcpServer(g_uConfig.RobotIP, kRobotPort, &raw) != 0) {
        printf("Connect Robot Server %s:%d failed\n", g_uConfig.RobotIP, kRobotPort);
        return -1;
    }
    UniqueFd sock(raw);
    const int len = static_cast<int>(strlen(text));
    if (writes(sock.get(), text, len) != len) {
        printf("Send to Robot Server failed\n");
        return -1;
    }
    return 0;
}

int iotm2robot(const char *host, int port, const char *data, int len)
{
    int sock = -1;
    if (ConnectTcpServer(host, port, &sock) != 0) {
        printf("[CONNECT] Failed to connect(Robotserver) with Robot...\n");
        return -1;
    }
    printf("Connect Robot Server(TCP) : %s : %d\n", host, port);
    const int n = writes(sock, data, len);
    if (n < 0)
        printf("write Robot data  error\n");
    close(sock);
    printf("Disconnect Robot Server(TCP) : %d\n", sock);
    return n;
}

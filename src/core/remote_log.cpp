// Remote log of the daemon. Opened once at start-up from the "Syslog"
// settings; SendLog may then be called from any thread (one sendto each).
#include "core/remote_log.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"

namespace {
constexpr int kLogPort = 514;
constexpr int kFacilityLocal2 = 144;
constexpr std::size_t kTextMax = 4095;
} // namespace

void syslog_init(const char *server, int level)
{
    SyslogTarget.DebugLevel = level;
    if (SyslogTarget.Sock >= 0) {
        close(SyslogTarget.Sock);
        SyslogTarget.Sock = -1;
    }
    if (level <= 0)
        return;
    if (server != SyslogTarget.SyslogServer)
        std::snprintf(SyslogTarget.SyslogServer, sizeof SyslogTarget.SyslogServer, "%s", server);
    std::memset(&SyslogTarget.ServerAddr, 0, sizeof SyslogTarget.ServerAddr);
    SyslogTarget.ServerAddr.sin_family = AF_INET;
    SyslogTarget.ServerAddr.sin_port = htons(kLogPort);
    // An address that does not parse would leave 0.0.0.0, which Linux takes
    // as this host: keep the log off instead, so the lines go nowhere.
    if (inet_pton(AF_INET, SyslogTarget.SyslogServer, &SyslogTarget.ServerAddr.sin_addr) != 1)
        return;
    SyslogTarget.Sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void SendLog(const char *text, int severity)
{
    if (SyslogTarget.Sock < 0)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32 + kTextMax> line{};
    const int n = std::snprintf(line.data(), line.size(), "<%02d>[%02d:%02d:%02d]%.4095s",
                                severity + kFacilityLocal2, local.tm_hour, local.tm_min, local.tm_sec, text);
    if (n <= 0)
        return;
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), line.size() - 1);
    sendto(SyslogTarget.Sock, line.data(), len, MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr *>(&SyslogTarget.ServerAddr), sizeof SyslogTarget.ServerAddr);
}

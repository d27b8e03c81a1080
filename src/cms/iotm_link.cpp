// TCP writes to the IoT manager: app packets to its command port (IotMIP,
// 54545) and the pairing requests to its pairing port. One short connection
// per message; nothing is read back. Runs on the P2P channel-4 reader threads
// and on the I/O-process thread.
#include "cms/iotm_link.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/config.h"
#include "core/tcp_client.h"
#include "p2p/session_channels.h"

namespace {

constexpr int kIotmPort = 54545;
constexpr std::string_view kDeviceRelease = R"({"action":"deviceRelease","data":""})";
constexpr std::string_view kDevicePair = R"({"action":"IOTDevicePair","data":""})";

// Opens one connection per message and closes it after the write, even when the write fails. A
// failed connect is only printed, and nothing is read back.
void pairing_write(const char *host, int port, std::string_view text, const char *what)
{
    int sock = -1;
    if (ConnectTcpServer(host, port, &sock) < 0) {
        printf("[CONNECT] Failed to connect(Deviceserver) with Device...\n");
        return;
    }
    printf("Connect iotm Server(TCP) : %s : %d\n", host, port);
    printf("Send iotm device %s Cmd : %.*s\n", what, static_cast<int>(text.size()), text.data());
    if (writes(sock, text.data(), static_cast<int>(text.size())) < 0)
        printf("write error\n");
    close(sock);
}

} // namespace

// iotm_app_packet writes the header into room the session readers leave in front of each packet,
// so the two sizes must match.
static_assert(IOTM_HEADER_SIZE == SESSION_IOTM_HEADROOM,
              "the session readers keep room for exactly one IoT manager header");

int iotm_cmd_write(int len, char *frame)
{
    if (frame == nullptr || len < IOTM_HEADER_SIZE)
        return -1;
    // Zeroes the header first, so setting only byte 0 gives a little-endian command of
    // REQ_APP_DATA and an empty name.
    std::memset(frame, 0, IOTM_HEADER_SIZE);
    frame[0] = REQ_APP_DATA;
    char host[sizeof g_uConfig.IotMIP];
    // Copies the configured address into a local buffer before connecting; snprintf always ends
    // the copy with a zero.
    snprintf(host, sizeof host, "%s", g_uConfig.IotMIP);
    int sock = -1;
    if (ConnectTcpServer(host, kIotmPort, &sock) < 0) {
        printf("[CONNECT] Failed to connect(IOTM_Server) ...\n");
        return -1;
    }
    printf("Connect IOTM Server(TCP) : %s:%d[%d]\n", host, kIotmPort, sock);
    if (writes(sock, frame, len) < 0)
        printf("[SEND] Send IOTM data fail...\n");
    else
        printf("Send data to IOTM Size:%d\n", len);
    close(sock);
    printf("Disconnect IOTM Server(TCP) : %d\n", sock);
    return -1;
}

void iotm_app_packet(int, char *frame, int n)
{
    // n counts only the packet; the frame begins with IOTM_HEADER_SIZE bytes of header room, so n
    // + IOTM_HEADER_SIZE bytes are sent. The sid is not used.
    iotm_cmd_write(n + IOTM_HEADER_SIZE, frame);
}

void send_iotm_device_release(const char *host, int port)
{
    pairing_write(host, port, kDeviceRelease, "release");
}

void send_iotm_device_pair(const char *host, int port)
{
    pairing_write(host, port, kDevicePair, "pair");
}

// The LAN command sender: a byte ring of device commands (IotCmd_Q, each
// entry a 4-byte little-endian length and the bytes) and the thread that
// sends each entry over a new TCP connection to the device that serves it:
// temperature requests to the local thermostat service, everything else to
// the household's device server.
//
// Producers write under Iotcmd_mutex and post Iotcmd_sem once per entry; the
// sender takes entries under the same lock. A producer that finds no room
// waits outside the lock, so the sender can always make room.
#include <semaphore.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "cms/cms_internal.h"
#include "cms/iotm_link.h"
#include "core/detached_thread.h"
#include "core/tcp_client.h"
#include "core/text_utils.h"

std::mutex Iotcmd_mutex;
sem_t Iotcmd_sem;

namespace {

constexpr std::size_t kRingSize = IOT_CMD_RING_SIZE;
constexpr std::size_t kLengthBytes = 4;

std::array<unsigned char, kRingSize> IotCmd_Q;
std::size_t IotQtp = 0;   // write index
std::size_t IotQbp = 0;   // read index
std::size_t IotQused = 0; // bytes in the ring (tells a full ring from an empty one)

void ring_put(const unsigned char *src, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        IotCmd_Q[IotQtp] = src[i];
        IotQtp = (IotQtp + 1) % kRingSize;
    }
    IotQused += n;
}

void ring_take(unsigned char *dst, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (dst != nullptr)
            dst[i] = IotCmd_Q[IotQbp];
        IotQbp = (IotQbp + 1) % kRingSize;
    }
    IotQused -= n;
}

void send_entry(const char *text, int len)
{
    const IotCmdTarget to = iot_cmd_target(text);
    int sock = -1;
    if (ConnectTcpServer(to.host, to.port, &sock) < 0) {
        printf("[CONNECT] Failed to connect(Deviceserver) with Device...\n");
        return;
    }
    printf("Connect Device Server(TCP) : %s:%d[%d]\n", to.host, to.port, sock);
    if (writes(sock, text, len) < 0)
        printf("[SEND] Send Device command fail...\n");
    close(sock);
}

void thread_lantxiotcmd()
{
    printf("Start Thread thread_lantxiotcmd\n");
    std::vector<char> buf(kRingSize + 1);
    for (;;) {
        while (sem_wait(&Iotcmd_sem) != 0 && errno == EINTR) {
        }
        const int n = pop_IotCmdQ(buf.data());
        if (n < 1)
            continue;
        buf[static_cast<std::size_t>(n)] = '\0';
        printf("\n[len=%d]\n%s\n\n", n, buf.data());
        send_entry(buf.data(), n);
    }
}

} // namespace

IotCmdTarget iot_cmd_target(const char *text)
{
    if (isTemperature(text) != 0)
        return {"127.0.0.1", 54530};
    return {"192.168.0.83", 54528};
}

int push_IotCmdQ(int len, const char *data)
{
    if (len < 0 || static_cast<std::size_t>(len) + kLengthBytes > kRingSize || (len > 0 && data == nullptr))
        return -1;
    const auto n = static_cast<std::uint32_t>(len);
    const unsigned char head[kLengthBytes] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                              static_cast<unsigned char>(n >> 16),
                                              static_cast<unsigned char>(n >> 24)};
    for (;;) {
        {
            std::lock_guard lock(Iotcmd_mutex);
            if (kRingSize - IotQused >= kLengthBytes + n) {
                ring_put(head, kLengthBytes);
                ring_put(reinterpret_cast<const unsigned char *>(data), n);
                break;
            }
        }
        usleep(100 * 1000);
    }
    sem_post(&Iotcmd_sem);
    return 0;
}

int pop_IotCmdQ(char *buf)
{
    std::lock_guard lock(Iotcmd_mutex);
    if (IotQused < kLengthBytes)
        return 0;
    unsigned char head[kLengthBytes];
    ring_take(head, kLengthBytes);
    const std::uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    ring_take(reinterpret_cast<unsigned char *>(buf), n);
    return static_cast<int>(n);
}

int IocCmd_init()
{
    if (sem_init(&Iotcmd_sem, 0, 0) != 0) {
        printf("Init IotCms Sem error!\n");
        return -1;
    }
    start_detached_thread("lantxiotcmd", thread_lantxiotcmd);
    return 0;
}

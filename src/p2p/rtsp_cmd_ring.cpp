// The RTSP command ring and its worker. Producers (each session's channel-5
// reader and live check) copy records in under Rtspcmd_mutex and post
// Rtspcmd_sem; the single worker thread takes them out without the lock: the
// read index is its own, and the write index it reads is published only after
// the record's bytes are in place.
#include "p2p/rtsp_cmd_queue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <unistd.h>

#include "core/detached_thread.h"
#include "p2p/rtsp_relay.h"
#include "p2p/session_table.h"

std::array<char, RTSP_CMD_Q_SIZE> RtspCmd_Q;
std::atomic<int> RtspQtp{0}; // write index
std::atomic<int> RtspQbp{0}; // read index
std::mutex Rtspcmd_mutex;
std::counting_semaphore<RTSP_CMD_Q_SIZE> Rtspcmd_sem{0};

namespace {

constexpr int kHeader = 5;

int used_bytes(int tp, int bp)
{
    return (tp - bp + RTSP_CMD_Q_SIZE) % RTSP_CMD_Q_SIZE;
}

void copy_in(int at, const void *src, int n)
{
    const int first = std::min(n, RTSP_CMD_Q_SIZE - at);
    std::memcpy(RtspCmd_Q.data() + at, src, static_cast<std::size_t>(first));
    std::memcpy(RtspCmd_Q.data(), static_cast<const char *>(src) + first, static_cast<std::size_t>(n - first));
}

void copy_out(int at, void *dst, int n)
{
    const int first = std::min(n, RTSP_CMD_Q_SIZE - at);
    std::memcpy(dst, RtspCmd_Q.data() + at, static_cast<std::size_t>(first));
    std::memcpy(static_cast<char *>(dst) + first, RtspCmd_Q.data(), static_cast<std::size_t>(n - first));
}

void thread_lantxRtspcmd()
{
    printf("Start Thread thread_lantxRtspcmd\n");
    static std::array<char, RTSP_CMD_Q_SIZE + 1> buf;
    for (;;) {
        Rtspcmd_sem.acquire();
        int sid = 0;
        const int len = pop_RtspCmdQ(&sid, buf.data());
        if (len <= 0)
            continue;
        printf("\n[ch=%d, len=%d]\n%s\n\n", sid, len, buf.data());
        rtsp_channel_request(sid, buf.data(), len);
    }
}

} // namespace

int push_RtspCmdQ(int sid, int len, const char *text)
{
    // One byte of the ring stays free so that a full ring differs from an
    // empty one.
    if (!tutk_sid_valid(sid) || len < 0 || len + kHeader > RTSP_CMD_Q_SIZE - 1 || (len > 0 && text == nullptr))
        return -1;
    std::lock_guard lock(Rtspcmd_mutex);
    const int tp = RtspQtp.load(std::memory_order_relaxed);
    while (RTSP_CMD_Q_SIZE - 1 - used_bytes(tp, RtspQbp.load(std::memory_order_acquire)) < len + kHeader)
        usleep(100 * 1000);
    const std::array<uint8_t, kHeader> header = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                                 static_cast<uint8_t>(len >> 16),
                                                 static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(sid)};
    copy_in(tp, header.data(), kHeader);
    copy_in((tp + kHeader) % RTSP_CMD_Q_SIZE, text, len);
    RtspQtp.store((tp + kHeader + len) % RTSP_CMD_Q_SIZE, std::memory_order_release);
    Rtspcmd_sem.release();
    return 0;
}

int pop_RtspCmdQ(int *sid, char *buf)
{
    const int bp = RtspQbp.load(std::memory_order_relaxed);
    const int used = used_bytes(RtspQtp.load(std::memory_order_acquire), bp);
    if (used < kHeader)
        return 0;
    std::array<uint8_t, kHeader> header{};
    copy_out(bp, header.data(), kHeader);
    const int len = static_cast<int>(header[0] | (header[1] << 8) | (header[2] << 16) |
                                     (static_cast<uint32_t>(header[3]) << 24));
    if (len < 0 || len > used - kHeader)
        return 0;
    *sid = header[4];
    copy_out((bp + kHeader) % RTSP_CMD_Q_SIZE, buf, len);
    buf[len] = '\0';
    RtspQbp.store((bp + kHeader + len) % RTSP_CMD_Q_SIZE, std::memory_order_release);
    return len;
}

int RtspCmd_init()
{
    rtsp_relay_init();
    return start_detached_thread("lantxRtspcmd", [] { thread_lantxRtspcmd(); });
}

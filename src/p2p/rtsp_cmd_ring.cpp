// The RTSP command ring and its worker. Producers (each session's channel-5
// reader and live check) copy records in under Rtspcmd_mutex and post
// Rtspcmd_sem; the single worker thread takes them out (record_ring.h).
#include "p2p/rtsp_cmd_queue.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <semaphore>

#include "core/detached_thread.h"
#include "p2p/record_ring.h"
#include "p2p/rtsp_relay.h"
#include "p2p/session_table.h"

std::array<char, RTSP_CMD_Q_SIZE> RtspCmd_Q;
std::atomic<int> RtspQtp{0}; // write index
std::atomic<int> RtspQbp{0}; // read index
std::mutex Rtspcmd_mutex;
std::counting_semaphore<RTSP_CMD_Q_SIZE> Rtspcmd_sem{0};

namespace {

RecordRing ring(RtspCmd_Q, RtspQtp, RtspQbp, Rtspcmd_mutex);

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
    // A request waits for room as long as the worker needs.
    if (ring.push(sid, len, text, -1) != 0)
        return -1;
    Rtspcmd_sem.release();
    return 0;
}

int pop_RtspCmdQ(int *sid, char *buf)
{
    return ring.pop(sid, buf);
}

int RtspCmd_init()
{
    rtsp_relay_init();
    return start_detached_thread("lantxRtspcmd", [] { thread_lantxRtspcmd(); });
}

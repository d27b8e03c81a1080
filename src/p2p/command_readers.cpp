// The command-channel readers of an app session, one thread each: IoT manager
// commands (channel 4), RTSP requests (5), RezoZOZ commands (6) and SSH tunnel
// bytes (7). Each reads one packet at a time and hands it to its worker; all
// end once the session is no longer active (noticed between reads, so up to
// 6 s after a logout).
#include <array>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "p2p/rtsp_cmd_queue.h"
#include "p2p/session_threads.h"
#include "p2p/ssh_cmd_queue.h"
#include "p2psvc/p2p_service.h"
#include "p2psvc/result_codes.h"

namespace {

// Room for the IoT manager's frame header in front of the packet and a
// terminating zero behind it.
constexpr int kHeadRoom = SESSION_IOTM_HEADROOM;
using ReadBuffer = std::array<char, kHeadRoom + TUTK_READ_MAX + 1>;

// What a reader does with one packet: the packet stands at buf + kHeadRoom,
// n bytes long and zero-terminated.
using PacketHandler = void (*)(int sid, ReadBuffer &buf, int n);

// Codes of a read that failed at once rather than after waiting: the session
// is gone or its channel is off. Waiting a little keeps such a reader from
// spinning until the watchdog ends the session.
bool failed_at_once(int rc)
{
    return rc != p2psvc::kTimeout;
}

void run_reader(const char *name, int sid, std::uint32_t gen, int channel, PacketHandler handle)
{
    printf("[%s] Thread started...[%d, %d]\n", name, sid, channel);
    IOTC_Session_Channel_ON(sid, channel);
    // The SIP reader sets the session active when it starts; give it time.
    sleep(2);
    ReadBuffer buf;
    while (tutk_ch_data[sid].active && tutk_session_current(sid, gen)) {
        const int n =
            IOTC_Session_Read(sid, buf.data() + kHeadRoom, TUTK_READ_MAX, TUTK_READ_TIMEOUT_MS, channel);
        if (n < 0) {
            if (failed_at_once(n))
                usleep(100 * 1000);
            continue;
        }
        if (n == 0)
            continue;
        buf[kHeadRoom + n] = '\0';
        handle(sid, buf, n);
    }
    printf("[%s] Thread exit...[%d, %d]\n", name, sid, channel);
}

void hand_to_iotm(int sid, ReadBuffer &buf, int n)
{
    printf("From Tutk IOTM read data size:%d\n", n);
    if (auto handler = session_handlers().iotm_packet)
        handler(sid, buf.data(), n);
}

void hand_to_rtsp(int sid, ReadBuffer &buf, int n)
{
    char *text = buf.data() + kHeadRoom;
    printf("\n\n%s\n\n", text);
    push_RtspCmdQ(sid, n, text);
}

void hand_to_rezozoz(int sid, ReadBuffer &buf, int)
{
    char *text = buf.data() + kHeadRoom;
    printf("\n\nRezoZoz cmd : %s\n\n", text);
    if (auto handler = session_handlers().rezozoz_text)
        handler(sid, text);
}

void hand_to_ssh(int sid, ReadBuffer &buf, int n)
{
    push_SshCmdQ(sid, n, buf.data() + kHeadRoom);
}

} // namespace

void thread_tutkrxiotcmd(int sid, std::uint32_t gen)
{
    run_reader("thread_tutkrxIoTMcmd", sid, gen, TUTK_CH_IOTM, hand_to_iotm);
}

void thread_tutkrxrtspcmd(int sid, std::uint32_t gen)
{
    run_reader("thread_tutkrxRTSPcmd", sid, gen, TUTK_CH_RTSP, hand_to_rtsp);
}

void thread_tutkrxrezozozcmd(int sid, std::uint32_t gen)
{
    run_reader("thread_tutkrxRezoZOZcmd", sid, gen, TUTK_CH_REZOZOZ, hand_to_rezozoz);
}

void thread_tutkrxsshcmd(int sid, std::uint32_t gen)
{
    run_reader("thread_tutkrxSSHcmd", sid, gen, TUTK_CH_SSH, hand_to_ssh);
}

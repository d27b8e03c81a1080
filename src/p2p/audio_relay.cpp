// Call audio between the LAN and the apps. LAN -> app runs in the loop's
// handler of each session's audio socket (UDP 4100 + 2 * SID); app -> LAN runs
// in one reader thread per answered call, started by the session manager and
// ended by clearing audio_on. Both transcode in place on stack buffers.
#include "p2p/audio_relay.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"
#include "p2p/lan_sockets.h"
#include "p2p/loop_handlers.h"
#include "p2p/media_paths.h"
#include "p2p/session_table.h"
#include "p2psvc/p2p_service.h"
#include "p2psvc/result_codes.h"

namespace {

constexpr unsigned AUDIO_READ_TIMEOUT_MS = 1000;
// A read that fails at once (the app dropped: session closed or timed out,
// channel off) would spin this thread until the watchdog ends the call;
// it waits a little instead, as the command readers do.
constexpr useconds_t AUDIO_READ_ERROR_PAUSE_US = 100 * 1000;

using AudioPacket = std::array<uint8_t, AUDIO_PACKET_MAX>;

// Sends packets [0, n) to dst from the session's LAN audio socket, as many
// per system call as the socket takes. A packet the socket refuses is
// dropped, as a single send would drop it, and the rest still go.
void send_to_lan(int fd, const sockaddr_in &dst, std::array<AudioPacket, LAN_BATCH_MAX> &pkts,
                 const std::array<int, LAN_BATCH_MAX> &lens, int n)
{
    std::array<mmsghdr, LAN_BATCH_MAX> msgs{};
    std::array<iovec, LAN_BATCH_MAX> iov{};
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        iov[k] = {pkts[k].data(), static_cast<std::size_t>(lens[k])};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in *>(&dst);
        msgs[k].msg_hdr.msg_namelen = sizeof dst;
    }
    for (int done = 0; done < n;) {
        const int sent = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
        done += sent > 0 ? sent : 1;
    }
}

} // namespace

void read_lan_audio_stream(int fd, short, void *arg)
{
    const int sid = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // Everything waiting is taken with one system call; each packet then goes
    // to the app in arrival order.
    std::array<AudioPacket, LAN_BATCH_MAX> pkts;
    LanDatagramBatch batch;
    for (int i = 0; i < LAN_BATCH_MAX; ++i)
        batch.set_buffer(i, pkts[static_cast<std::size_t>(i)].data(), AUDIO_PACKET_MAX);
    const int got = recv_lan_datagrams(fd, batch, LAN_BATCH_MAX);
    if (got < 1 || !tutk_sid_valid(sid))
        return;
    std::array<IOTCPacket, LAN_BATCH_MAX> out;
    int n = 0;
    for (int i = 0; i < got; ++i) {
        const int len = batch.length(i);
        uint8_t *pkt = pkts[static_cast<std::size_t>(i)].data();
        if (len > 0 && lan_audio_to_app(sid, pkt, len, batch.source(i)))
            out[static_cast<std::size_t>(n++)] = {reinterpret_cast<const char *>(pkt), len};
    }
    if (n > 0)
        IOTC_Session_Write_Batch(sid, out.data(), n, AUDIO_P2P_CHANNEL);
}

std::atomic<std::uint32_t> audio_reader_gen[P2P_SESSIONS];

void thread_tutkrxaudiostream(int sid, std::uint32_t gen)
{
    printf("Start Thread tutkrxaudiostream\n");
    if (!tutk_sid_valid(sid))
        return;
    tutk_ch_t &ch = tutk_ch_data[sid];
    // Gain and destination are those of the call being answered; they do not
    // change while it runs.
    const int gain = ch.is_ios ? g_uConfig.iosFromPhoneVolume : g_uConfig.FromPhoneVolume;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(ch.peer_audio_port);
    {
        std::lock_guard lock(tutk_peer_mutex[sid]);
        dst.sin_addr.s_addr = inet_addr(ch.peer_ip);
    }

    // The reader waits for one packet; those that queued behind it meanwhile
    // come with it and go to the LAN together.
    std::array<AudioPacket, LAN_BATCH_MAX> pkts;
    std::array<IOTCReadSlot, LAN_BATCH_MAX> slots;
    for (std::size_t i = 0; i < slots.size(); ++i)
        slots[i] = {reinterpret_cast<char *>(pkts[i].data()), AUDIO_PACKET_MAX, 0};
    std::array<int, LAN_BATCH_MAX> lens{};
    while (ch.audio_on && audio_reader_gen[sid].load() == gen) {
        const int got =
            IOTC_Session_Read_Batch(sid, slots.data(), LAN_BATCH_MAX, AUDIO_READ_TIMEOUT_MS, AUDIO_P2P_CHANNEL);
        if (got < 0 && got != p2psvc::kTimeout)
            usleep(AUDIO_READ_ERROR_PAUSE_US);
        int n = 0;
        for (int i = 0; i < got; ++i) {
            const auto k = static_cast<std::size_t>(i);
            if (slots[k].len < 1)
                continue;
            if (n != i)
                pkts[static_cast<std::size_t>(n)] = pkts[k];
            app_audio_to_lan(pkts[static_cast<std::size_t>(n)].data(), slots[k].len, gain);
            lens[static_cast<std::size_t>(n++)] = slots[k].len;
        }
        send_to_lan(ch.audio_fd, dst, pkts, lens, n);
    }
    printf("Exit Thread tutkrxaudiostream\n");
}

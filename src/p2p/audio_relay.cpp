// Call audio between the LAN and the apps. LAN -> app runs in the loop's
// handler of each session's audio socket (UDP 4100 + 2 * SID); app -> LAN runs
// in one reader thread per answered call, started by the session manager and
// ended by clearing audio_on. Both transcode in place on stack buffers.
#include "p2p/audio_relay.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/config.h"
#include "p2p/lan_sockets.h"
#include "p2p/loop_handlers.h"
#include "p2p/media_paths.h"
#include "p2p/session_table.h"
#include "p2psvc/p2p_service.h"

namespace {

constexpr unsigned AUDIO_READ_TIMEOUT_MS = 1000;

} // namespace

void read_lan_audio_stream(int fd, short, void *arg)
{
    const int sid = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    std::array<uint8_t, AUDIO_PACKET_MAX> pkt;
    char src_ip[INET_ADDRSTRLEN] = {};
    const int len = recv_lan_datagram(fd, pkt.data(), static_cast<int>(pkt.size()), src_ip);
    if (len < 1 || !tutk_sid_valid(sid))
        return;
    if (lan_audio_to_app(sid, pkt.data(), len, inet_addr(src_ip)))
        IOTC_Session_Write(sid, reinterpret_cast<const char *>(pkt.data()), len, AUDIO_P2P_CHANNEL);
}

void thread_tutkrxaudiostream(int sid)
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
    dst.sin_addr.s_addr = inet_addr(ch.peer_ip);

    std::array<uint8_t, AUDIO_PACKET_MAX> pkt;
    while (ch.audio_on) {
        const int len =
            IOTC_Session_Read(sid, reinterpret_cast<char *>(pkt.data()), static_cast<int>(pkt.size()),
                              AUDIO_READ_TIMEOUT_MS, AUDIO_P2P_CHANNEL);
        if (len < 1)
            continue;
        app_audio_to_lan(pkt.data(), len, gain);
        sendto(ch.audio_fd, pkt.data(), static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr *>(&dst),
               sizeof dst);
    }
    printf("Exit Thread tutkrxaudiostream\n");
}

// Phone-side SIP, on the reader thread of each app session (channel 8). A
// phone's INVITE to a door station or monitor is recorded in the channel table
// under the phone's slot and sent to the device; every other message of a
// known call (180, 200 OK, 48x, ACK, BYE, ...) is rewritten from the phone's
// loopback view to LAN addresses and sent to the call's device at port 5060.
// The 200 OK switches the session's media channels on, BYE switches them off,
// and 180 or 48x acknowledges the pending INVITE so that the re-invite thread
// stops repeating it.
#include "sip/p2p_sip_reader.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lan_info.h"
#include "core/text_utils.h"
#include "p2p/event_loop.h"
#include "p2p/session_table.h"
#include "p2p/session_channels.h"
#include "p2psvc/p2p_service.h"
#include "p2psvc/result_codes.h"
#include "sip/call_media.h"
#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/sip_message.h"

namespace {

constexpr int kLanSipPort = 5060;
constexpr unsigned kReadTimeoutMs = 6000;
// A read that timed out; every other failure (session gone, channel off)
// comes back at once and would spin the reader without a pause.
constexpr int kReadTimedOut = p2psvc::kTimeout;
constexpr useconds_t kReadErrorPauseUs = 100 * 1000;

// A phone text made ready for the LAN: addresses back to LAN terms, the SDP
// offering the relay ports of slot s, the Contact naming the gateway, and the
// Content-Length of the new body. Returns -1 when the length could not be set.
int build_lan_text(char *out, const char *msg, const char *gw, const char *peer, int s)
{
    char a[SIP_MSG_SIZE];
    char b[SIP_MSG_SIZE];
    tutk_convert_sip_cmd(a, msg, gw, peer);
    change_av_port_sdp(b, a, s);
    change_contact(a, b, peer, gw);
    return calculate_content_Length(out, a);
}

void log_acknowledged(int s, const char *first, const char *callid)
{
    const bool ringing = strstr(first, "SIP/2.0 180") != nullptr;
    if (!ringing && strstr(first, "SIP/2.0 48") == nullptr)
        return;
    if (set_invite_ack_bycallid(callid) == 0)
        return;
    char account[sizeof tutk_ch_data[0].device_id];
    tutk_copy_device_id(s, account, sizeof account);
    printf(ringing ? "Mobile Phone %s answer 180 Ring\n"
                   : "Mobile Phone %s answer 48x ...., delete auto INVITE\n",
           account);
}

} // namespace

int send_sip_to_lan(const char *dst_ip, const char *text)
{
    const size_t len = strlen(text);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kLanSipPort);
    int sent = -1;
    if (inet_pton(AF_INET, dst_ip, &to.sin_addr) == 1)
        sent = static_cast<int>(
            sendto(lansipcmd_fd, text, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
    printf("=======================================================\n");
    printf("send number : %d, %d [%d]\n", sent, static_cast<int>(len), kLanSipPort);
    printf("=======================================================\n");
    return sent;
}

void tutk_sip_cmd_pars(int s, const char *msg)
{
    if (!tutk_sid_valid(s) || msg == nullptr)
        return;
    char upper[SIP_MSG_SIZE];
    snprintf(upper, sizeof upper, "%s", msg);
    str_toupper(upper, upper);

    ListNote note{};
    char first[SIP_MSG_SIZE] = {};
    char user[SIP_MSG_SIZE] = {};
    const int b = isINVITE(0, upper, &note, first, user);
    printf("[TUTK SIP cmd : %s][ch:%d](%d)\n", first, s, b);

    char gw[IP_TEXT_SIZE] = {};
    char out[SIP_MSG_SIZE];
    if (b == 0) {
        // The phone calls a LAN device; isINVITE resolved its address.
        select_lan_address(gw, note.ip);
        printf("INVITE Cmd=>[%s, a:%d, v:%d]\n", note.ip, note.audio_codec, note.video_pt);
        note.channel = s;
        add_listnote(note);
        if (build_lan_text(out, msg, gw, note.ip, s) < 0)
            return; // the phone retransmits its INVITE
        send_sip_to_lan(note.ip, out);
        return;
    }

    const int k = find_listnote(&note);
    printf("index:%d, ip:%s, channel:%d, call id:%s\n", k, note.ip, note.channel, note.callid);
    if (k == 0) {
        printf("find list note Error !\n");
        return;
    }
    select_lan_address(gw, note.ip);
    const int n = note.channel;
    if (is200OK(0, upper, &note) == 0) {
        printf("200OK Cmd=>[%s, a:%d, v:%d]", note.ip, note.audio_codec, note.video_pt);
        printf(note.is_ios == 1 ? " IOS Phone\n" : " Android Phone\n");
        if (build_lan_text(out, msg, gw, note.ip, s) < 0)
            return; // the phone retransmits its 200 OK
        // A call never handed to a phone has no slot whose media could start.
        if (tutk_sid_valid(n))
            start_call_media(n, k, note);
    } else if (isBYE(0, upper) == 0) {
        printf("BYE Cmd=>[%s]\n", note.ip);
        if (tutk_sid_valid(n))
            del_tutk_avstream_proc(n);
        tutk_convert_sip_cmd(out, msg, gw, note.ip);
    } else {
        printf("Other Cmd=>[%s]\n", note.ip);
        log_acknowledged(s, first, note.callid);
        tutk_convert_sip_cmd(out, msg, gw, note.ip);
    }
    send_sip_to_lan(note.ip, out);
}

void thread_tutkrxsipcmd(int sid, std::uint32_t gen)
{
    printf("[thread_tutkrxsipcmd] Thread started...[%d, %d]\n", sid, P2P_SIP_CHANNEL);
    if (!tutk_sid_valid(sid))
        return;
    // gen is the session this reader was started for, taken when the session
    // was accepted: when the app reconnects on the same SID, the new session's
    // own reader takes over and this one ends, even if it only starts running
    // after the new session began (it must not adopt the newer generation).
    if (!tutk_session_current(sid, gen)) {
        printf("[thread_tutkrxsipcmd] Thread exit...[%d, %d]\n", sid, P2P_SIP_CHANNEL);
        return;
    }
    IOTC_Session_Channel_ON(sid, P2P_SIP_CHANNEL);
    tutk_ch_t &ch = tutk_ch_data[sid];
    ch.active = 1;
    // One byte more than a SIP text may have: a longer packet is recognised and dropped
    // rather than relayed cut short.
    std::array<char, SIP_MSG_SIZE + 1> buf;
    while (ch.active && tutk_session_current(sid, gen)) {
        const int n = IOTC_Session_Read(sid, buf.data(), static_cast<int>(SIP_MSG_SIZE), kReadTimeoutMs,
                                        P2P_SIP_CHANNEL);
        if (n < 0) {
            if (n != kReadTimedOut)
                usleep(kReadErrorPauseUs);
            continue;
        }
        if (static_cast<size_t>(n) > SIP_MSG_MAX) {
            printf("[TUTK SIP cmd : oversize %d bytes][ch:%d] dropped\n", n, sid);
            continue;
        }
        buf[static_cast<size_t>(n)] = '\0';
        tutk_sip_cmd_pars(sid, buf.data());
    }
    printf("[thread_tutkrxsipcmd] Thread exit...[%d, %d]\n", sid, P2P_SIP_CHANNEL);
}

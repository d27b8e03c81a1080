// LAN SIP relay, on the event-loop thread. A new INVITE from a door station
// is answered "100 Trying" and recorded in the channel table (the call) and the
// invite table (what the re-invite thread delivers to the phone); the phones
// to ring join the call push. Every other message of a known call is
// rewritten for the phone side and written to the phone's P2P channel 8,
// except for calls whose phone was never reached, where only a CANCEL is
// answered. Stateless between messages: all call state is in the tables.
#include "sip/lan_sip_relay.h"

#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/json_escape.h"
#include "core/text_utils.h"
#include "p2p/lan_sockets.h"
#include "core/lan_info.h"
#include "p2psvc/p2p_service.h"
#include "p2p/session_table.h"
#include "push/push.h"
#include "sip/auto_answer.h"
#include "sip/call_media.h"
#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/sip_message.h"

namespace {

constexpr int kKeepAliveMax = 4;
// Live calls one LAN device may have in the channel table (a door station
// rings at most a household's phones at once).
constexpr int CALLS_PER_DEVICE = 16;

void push_ios_call(const char *user, const char *msg)
{
    char from[SIP_MSG_SIZE];
    char to[SIP_MSG_SIZE];
    char callid[SIP_MSG_SIZE];
    if (get_sipcmd_FromTag(msg, from) < 0 || get_sipcmd_ToTag(msg, to) < 0 ||
        get_sipcmd_CallIDTag(msg, callid) < 0)
        return;
    // The header values go into a JSON text: a quote in a From user must not break it.
    const std::string text = "{\"From\":\"" + json_escaped(from) + "\", \"To\":\"" + json_escaped(to) +
                             "\",\"Call-ID\":\"" + json_escaped(callid) + "\"}";
    ios_call_push(user, text.c_str());
}

// A call the gateway cannot take: the device hears "486 Busy Here" at once
// (and again for each retransmission, which is again not recorded), as it
// would after the phone did not answer.
void refuse_call(const char *src, const char *msg, const char *why)
{
    printf("INVITE from %s refused: %s\n", src, why);
    auto_answer_busy(src, msg);
}

// A new INVITE for a phone (slot known, or 255 when its app is not connected).
void record_new_call(const char *src, const char *msg, ListNote &note, const char *user, bool phone_connected)
{
    if (find_listnote(&note) != 0)
        return; // a retransmission: answered and recorded already

    // One LAN host may hold only a share of the channel table, so that a host
    // sending INVITEs without end cannot lock the real door stations out.
    if (count_listnotes_from(src) >= CALLS_PER_DEVICE) {
        refuse_call(src, msg, "too many calls from this device");
        return;
    }
    snprintf(note.ip, sizeof note.ip, "%s", src);
    const int k = add_listnote(note);
    if (k < 0) {
        refuse_call(src, msg, "channel table full");
        return;
    }

    InviteCmd rec{};
    snprintf(rec.device_id, sizeof rec.device_id, "%s", user);
    memcpy(rec.callid, note.callid, sizeof rec.callid);
    snprintf(rec.invite, sizeof rec.invite, "%s", msg);
    snprintf(rec.src_ip, sizeof rec.src_ip, "%s", src);
    rec.ack = 0;
    rec.armed = 0;
    if (add_invite_cmd(&rec) < 0) {
        del_listnote(k);
        refuse_call(src, msg, "invite table full");
        return;
    }

    set_push_message_timer(user);
    if (!phone_connected)
        push_ios_call(user, msg);
    auto_answer_Trying(src, msg);
}

// Any other message of a call whose phone has a P2P session in slot s.
void relay_to_phone(const char *msg, const char *upper, ListNote &note, int k, const char *gw)
{
    const int s = note.channel;
    char out[SIP_MSG_SIZE];
    if (is200OK(1, upper, &note) == 0) {
        printf("200OK Cmd=>[%d, A:%d, V:%d]", s, note.audio_codec, note.video_pt);
        printf(note.is_ios == 1 ? " IOS Phone\n" : " Android Phone\n");
        char converted[SIP_MSG_SIZE];
        lan_convert_sip_cmd(converted, msg, gw, note.ip);
        if (calculate_content_Length(out, converted) < 0)
            return; // the device retransmits its 200 OK
        start_call_media(s, k, note);
    } else if (isBYE(1, upper) == 0) {
        printf("BYE Cmd=>[%d]\n", s);
        del_tutk_avstream_proc(s);
        lan_convert_sip_cmd(out, msg, gw, note.ip);
    } else {
        printf("Other Cmd=>[%d]\n", s);
        lan_convert_sip_cmd(out, msg, gw, note.ip);
    }
    send_sip_to_phone(s, out);
}

} // namespace

int classify_lan_sip(const char *src, const char *msg, char *upper, ListNote *note, char *first, char *user)
{
    snprintf(upper, SIP_MSG_SIZE, "%s", msg);
    str_toupper(upper, upper);
    const int a = isINVITE(1, upper, note, first, user);
    printf("[LAN  sip cmd : %s] from %s <<%d>>\n%s\n", first, src, a, note->callid);
    return a;
}

void lan_sip_cmd_pars(const char *src, const char *msg)
{
    char upper[SIP_MSG_SIZE];
    ListNote note{};
    char first[SIP_MSG_SIZE] = {};
    char user[SIP_MSG_SIZE] = {};
    const int a = classify_lan_sip(src, msg, upper, &note, first, user);

    if (a == -2 || a == 0) {
        record_new_call(src, msg, note, user, a == 0);
        return;
    }

    const int k = find_listnote(&note);
    char gw[IP_TEXT_SIZE] = {};
    select_lan_address(gw, note.ip);
    printf("index:%d, ip:%s, channel:%d, call id:%s\n", k, note.ip, note.channel, note.callid);
    if (k == 0)
        return; // no known call

    if (note.channel == NO_PHONE_CHANNEL) {
        if (strcmp(first, "CANCEL") == 0) {
            auto_answer_cancel_200ok(src, msg);
            delete_invite_cmd_bycallid(note.callid);
        }
        return;
    }
    if (note.channel < 0 || note.channel >= P2P_SESSIONS)
        return;
    relay_to_phone(msg, upper, note, k, gw);
}

int send_sip_to_phone(int slot, const char *text)
{
    if (slot < 0 || slot >= P2P_SESSIONS)
        return -1;
    const int len = static_cast<int>(strlen(text));
    for (int attempt = 1; attempt <= 4; ++attempt) {
        int r = 0;
        {
            std::lock_guard lock(tutk_sip_mutex[slot]);
            r = IOTC_Session_Write_Reliable_NB(slot, text, len, P2P_SIP_CHANNEL);
        }
        if (r == 0) {
            printf("*******************************************************\n");
            printf("Tutk data send ok\n");
            printf("*******************************************************\n");
            return 0;
        }
        if (attempt < 4)
            printf("Tutk data resemd[%d]\n", attempt);
    }
    printf("Tutk data send err\n");
    return -1;
}

void read_cb(int fd, short, void *)
{
    char buf[SIP_MSG_SIZE] = {};
    char src[IP_TEXT_SIZE] = {};
    const int n = recv_lan_datagram(fd, buf, static_cast<int>(SIP_MSG_MAX), src);
    if (n <= kKeepAliveMax)
        return;
    lan_sip_cmd_pars(src, buf);
}

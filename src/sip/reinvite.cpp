// The re-invite thread. The LAN SIP relay stores a door station's INVITE in
// the invite table; this thread delivers it to the phone once the phone's app
// is connected and the call is known. The first sweep that finds the phone
// reachable only arms the record, so that a freshly connected app has a
// moment to start its SIP reader; every later sweep resends until the phone
// acknowledges with 180 or 48x (the phone-side reader marks the record).
// A record that outlives its 58 s is answered "486 Busy Here" towards the LAN.
// The sweep works on a copy of the table and takes hashmap_mutex only for
// short reads and updates, never while it sends.
#include "sip/reinvite.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/detached_thread.h"
#include "core/lan_info.h"
#include "core/text_utils.h"
#include "p2p/session_lookup.h"
#include "sip/auto_answer.h"
#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/lan_sip_relay.h"
#include "sip/sip_clock.h"
#include "sip/sip_message.h"

namespace {

void log_auto_send_banner()
{
    static constexpr const char *kRow =
        ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n";
    printf("%s%s", kRow, kRow);
    printf(">>>>>>>>>>>>>>>>>>>> IOT GW Auto send INVITE CMD >>>>>>>>>>>>>>>>>>>\n");
    printf("%s%s", kRow, kRow);
}

// One pending record, from the sweep's copy of the table. The table's lock is
// not held here: sending to a phone may wait, and the LAN SIP relay on the
// event loop needs the lock for every INVITE and CANCEL. The record is changed
// afterwards only if it still belongs to the same call.
void visit_invite(const InviteCmd &r, time_t now)
{
    printf("[%s] %d\n", r.device_id, static_cast<int>(r.expire - now));
    const int slot = tutk_search_channel(r.device_id);
    if (slot == -1)
        return; // the app is not connected (yet)
    ListNote note{};
    memcpy(note.callid, r.callid, sizeof note.callid);
    if (find_listnote(&note) == 0)
        return;
    if (r.ack == 0) {
        if (r.armed != 0) {
            log_auto_send_banner();
            send_invite_to_tutk(r.src_ip, r.invite);
        } else {
            arm_invite_cmd(r.device_id, r.callid);
        }
        return;
    }
    printf("delete ch:%d auto invite cmd\n", slot);
    delete_invite_cmd_if(r.device_id, r.callid);
}

void *invite_thread_main(void *)
{
    thread_check_invite_cmdQ();
    return nullptr;
}

} // namespace

int phone_invite_text(char *out, const char *invite, const char *gw_ip, const char *src_ip)
{
    char text[SIP_MSG_SIZE];
    if (strstr(invite, "profile-level-id=") != nullptr)
        str_replace(text, invite, "64e029", "428014");
    else
        snprintf(text, sizeof text, "%s", invite);
    char converted[SIP_MSG_SIZE];
    lan_convert_sip_cmd(converted, text, gw_ip, src_ip);
    return calculate_content_Length(out, converted);
}

void send_invite_to_tutk(const char *src, const char *invite)
{
    char upper[SIP_MSG_SIZE];
    ListNote note{};
    char first[SIP_MSG_SIZE] = {};
    char user[SIP_MSG_SIZE] = {};
    const int a = classify_lan_sip(src, invite, upper, &note, first, user);
    if (a != 0)
        return;

    const int slot = note.channel;
    printf("INVITE Cmd=>[%d, A:%d, V:%d]\n", slot, note.audio_codec, note.video_pt);
    snprintf(note.ip, sizeof note.ip, "%s", src);
    char gw[IP_TEXT_SIZE] = {};
    select_lan_address(gw, src);
    add_listnote(note);

    char out[SIP_MSG_SIZE];
    if (phone_invite_text(out, invite, gw, src) < 0)
        return;
    send_sip_to_phone(slot, out);
}

void check_invite_cmd_sweep()
{
    const time_t now = sip_now();
    for (const InviteCmd &r : take_expired_invite_cmds(static_cast<int32_t>(now)))
        auto_answer_busy(r.src_ip, r.invite);
    for (const InviteCmd &r : invite_cmds_snapshot())
        visit_invite(r, now);
}

void thread_check_invite_cmdQ()
{
    printf("Start Thread thread_check_invite_cmdQ\n");
    for (;;) {
        sleep(INVITE_SWEEP_PERIOD);
        check_invite_cmd_sweep();
    }
}

int check_invite_init()
{
    return start_detached_thread("check_invite_cmdQ", [] { invite_thread_main(nullptr); });
}

// Media set-up of an answered call: the slot's media facts, then its channels on.
#include "sip/call_media.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "p2p/session_table.h"
#include "p2p/session_channels.h"

// n and k are used as given, with no range check.
void start_call_media(int n, int k, const ListNote &note)
{
    tutk_ch_t &ch = tutk_ch_data[n];
    {
        // Only peer_ip is written under slot n's mutex; the other fields are set outside it.
        std::lock_guard lock(tutk_peer_mutex[n]);
        snprintf(ch.peer_ip, sizeof ch.peer_ip, "%s", note.ip);
    }
    ch.peer_audio_port = static_cast<uint16_t>(note.audio_port);
    ch.audio_pt = static_cast<uint32_t>(note.audio_codec);
    ch.video_pt = static_cast<uint32_t>(note.video_pt);
    ch.is_ios = note.is_ios;
    ch.call_index = k;
    ch.audio_pkt_cnt = 0;
    // Called last, once the slot holds every fact of this call.
    new_tutk_avstream_proc(n);
    printf(note.is_ios == 1 ? "################## IOS ##################\n"
                            : "################ Android ################\n");
}

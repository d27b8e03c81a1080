// LAN video into the video ring (loop handler of each session's video socket,
// UDP 4200 + 2 * SID) and out of it to the apps (the video worker thread). The
// loop only copies the packet in; renumbering, splitting and the P2P write
// happen on the worker so that a slow P2P link never holds up the loop.
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>

#include "p2p/lan_sockets.h"
#include "p2p/loop_handlers.h"
#include "p2p/media_paths.h"
#include "p2p/session_table.h"
#include "p2p/video_relay.h"
#include "p2p/video_ring.h"
#include "p2p/video_worker.h"

void read_lan_video_stream(int fd, short, void *arg)
{
    const int sid = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // Each datagram lands straight in the packet part of a media record; all
    // that wait are taken with one system call and queued in arrival order.
    // The records are the loop thread's own and free again once queued (the
    // ring holds a copy); kept static so that a wake-up for one packet does
    // not clear 50 KiB of stack.
    static std::array<MediaRecord, LAN_BATCH_MAX> recs;
    LanDatagramBatch batch;
    for (int i = 0; i < LAN_BATCH_MAX; ++i)
        batch.set_buffer(i, recs[static_cast<std::size_t>(i)].packet(), VIDEO_PACKET_MAX);
    const int got = recv_lan_datagrams(fd, batch, LAN_BATCH_MAX, "recvfrom()\n");
    if (got < 1 || !tutk_sid_valid(sid))
        return;
    for (int i = 0; i < got; ++i) {
        const int len = batch.length(i);
        if (len < 1)
            continue;
        const int pt = lan_video_payload_type(sid, batch.source(i));
        if (pt >= 0)
            push_RecordVDataQ(sid, static_cast<uint16_t>(len), &recs[static_cast<std::size_t>(i)], pt);
    }
}

bool relay_one_video_record()
{
    MediaRecord rec;
    int sid = 0;
    const int len = pop_RecordVDataQ(&sid, &rec);
    if (len < 1)
        return false;
    record_video_packet(rec);
    p2p_video_rtp_package_send(sid, rec.packet(), len, 0);
    return true;
}

void thread_RecordVProc()
{
    printf("Start Thread thread_RecordVProc\n");
    for (;;) {
        RecordV_sem.acquire();
        relay_one_video_record();
    }
}

int Record_init()
{
    // One worker only: it is the ring's single reader.
    static std::once_flag started;
    int result = 0;
    std::call_once(started, [&result] {
        {
            std::lock_guard lock(RecordV_mutex);
            RecordVQtp = 0;
            RecordVQbp = 0;
        }
        try {
            std::thread(thread_RecordVProc).detach();
        } catch (const std::system_error &) {
            fprintf(stderr, "Init RecordV Sem error!\n");
            result = -1;
        }
    });
    return result;
}

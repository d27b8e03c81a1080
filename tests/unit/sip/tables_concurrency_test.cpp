// The call tables under the threads that share them: phone readers and the LAN
// thread add, find and refresh calls and store, acknowledge and cancel
// INVITEs while the re-invite sweep walks the invite table and calls into the
// channel table under hashmap_mutex. Run in the ThreadSanitizer build too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sip/channel_table.h"
#include "sip/invite_table.h"
#include "sip/sip_clock.h"

namespace {

ListNote call(const std::string &key, int channel)
{
    ListNote n{};
    snprintf(n.callid, sizeof n.callid, "%s", key.c_str());
    snprintf(n.ip, sizeof n.ip, "10.10.1.%d", channel);
    n.channel = channel;
    n.audio_port = 5000 + channel;
    return n;
}

TEST(TablesConcurrency, CallsAndSweepShareTheTables)
{
    sip_clock_freeze();
    init_linklist();
    init_invite_hashmap();

    constexpr int workers = 4;
    constexpr int rounds = 400;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([w, &failures] {
            for (int i = 0; i < rounds; ++i) {
                const std::string key = "W" + std::to_string(w) + "-" + std::to_string(i % 20) + "\r";
                const int k = add_listnote(call(key, w));
                ListNote found{};
                std::strcpy(found.callid, key.c_str());
                const int again = find_listnote(&found);
                // Other threads may free and reuse the node at any time; what a
                // lookup copies out must still be this call's, never a mix.
                if (k > 0 && again != 0 && (found.channel != w || found.audio_port != 5000 + w)) {
                    ++failures;
                }
                update_listnote(k);

                InviteCmd r{};
                snprintf(r.device_id, sizeof r.device_id, "ACC%d-%d", w, i % 5);
                snprintf(r.callid, sizeof r.callid, "%s", key.c_str());
                snprintf(r.invite, sizeof r.invite, "INVITE sip:%s@10.10.0.20 SIP/2.0\r\n", r.device_id);
                add_invite_cmd(&r);
                if (i % 3 == 0) {
                    set_invite_ack_bycallid(key.c_str());
                }
                if (i % 7 == 0) {
                    delete_invite_cmd_bycallid(key.c_str());
                }
                if (i % 11 == 0) {
                    del_listnote(1 + (i % LIST_NODES));
                }
                if (i % 50 == 0) {
                    sip_clock_advance(7);
                }
            }
        });
    }
    std::thread sweeper([&done] {
        while (!done.load()) {
            const auto now = static_cast<int32_t>(sip_now());
            walk_invite_cmds([now](InviteCmd &r) {
                if (now > r.expire) {
                    return InviteVisit::Remove;
                }
                ListNote n{};
                std::memcpy(n.callid, r.callid, sizeof n.callid);
                if (find_listnote(&n) == 0) {
                    return InviteVisit::Keep;
                }
                if (r.ack != 0) {
                    return InviteVisit::Remove;
                }
                if (r.armed != 0) {
                    add_listnote(n); // the resend refreshes the call's node
                } else {
                    r.armed = 1;
                }
                return InviteVisit::Keep;
            });
            std::this_thread::yield();
        }
    });

    for (auto &t : threads) {
        t.join();
    }
    done = true;
    sweeper.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(get_invite_cmd_count(), workers * 5);
    const ChannelTableView t = snapshot_linklist();
    int steps = 0;
    bool free_seen = false;
    for (int k = t.head; k != LIST_END && steps <= LIST_NODES;
         k = t.nodes[static_cast<std::size_t>(k - 1)].next) {
        const bool used = t.nodes[static_cast<std::size_t>(k - 1)].callid[0] != '\0';
        EXPECT_FALSE(used && free_seen) << "node " << k;
        free_seen = free_seen || !used;
        ++steps;
    }
    EXPECT_EQ(steps, LIST_NODES);
    delete_all_invite_cmd();
}

} // namespace

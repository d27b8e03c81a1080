// The channel table: refresh of a known call, the full table, lazy reclaiming
// of expired calls, the list order after frees, and a random-operation check
// of the list invariants against a model of the calls that must be present.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "sip/channel_table.h"
#include "sip/sip_clock.h"

namespace {

ListNote call(const std::string &key, int channel = 1)
{
    ListNote n{};
    snprintf(n.callid, sizeof n.callid, "%s", key.c_str());
    snprintf(n.ip, sizeof n.ip, "10.10.1.%d", channel);
    n.channel = channel;
    n.audio_port = 5000 + channel;
    n.video_port = 9000 + channel;
    n.video_pt = 96;
    n.is_ios = static_cast<int16_t>(channel % 2);
    return n;
}

// Node expiries are 32-bit, so the clock is cut to the same width before comparing.
int32_t now32()
{
    return static_cast<int32_t>(sip_now());
}

// The list invariants: one chain from head to tail through all 64 nodes with
// consistent back links, nodes in use before free nodes, keys unique.
::testing::AssertionResult list_is_sound(const ChannelTableView &t)
{
    // Nodes are numbered 1 to LIST_NODES. 0 serves as the head's prev, and LIST_END as the tail's
    // next.
    if (t.head < 1 || t.head > LIST_NODES || t.tail < 1 || t.tail > LIST_NODES) {
        return ::testing::AssertionFailure() << "head " << t.head << " tail " << t.tail;
    }
    std::set<int> seen;
    std::set<std::string> keys;
    bool free_seen = false;
    int prev = 0;
    int k = t.head;
    // The walk takes exactly LIST_NODES steps, so the seen set turns a cycle or a repeated node
    // into a failure before the end check.
    for (int i = 0; i < LIST_NODES; ++i) {
        if (k < 1 || k > LIST_NODES || !seen.insert(k).second) {
            return ::testing::AssertionFailure() << "bad link to " << k << " at step " << i;
        }
        // Node k sits at index k - 1 of the snapshot.
        const ListNote &n = t.nodes[static_cast<std::size_t>(k - 1)];
        if (n.prev != prev) {
            return ::testing::AssertionFailure()
                   << "node " << k << " prev " << n.prev << " expected " << prev;
        }
        // An empty Call-ID marks a free node. Once one is seen, every later node must be free.
        if (n.callid[0] == '\0') {
            free_seen = true;
        } else if (free_seen) {
            return ::testing::AssertionFailure() << "node " << k << " in use behind a free node";
        } else if (!keys.insert(n.callid).second) {
            return ::testing::AssertionFailure() << "key " << n.callid << " twice";
        }
        prev = k;
        k = n.next;
    }
    // After all steps, the last node visited must be the tail, and its next must be LIST_END.
    if (prev != t.tail || k != LIST_END) {
        return ::testing::AssertionFailure()
               << "chain ends at " << prev << " -> " << k << ", tail " << t.tail;
    }
    return ::testing::AssertionSuccess();
}

class ChannelTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A frozen clock makes expiries exact values that the tests can compare.
        sip_clock_freeze();
        init_linklist();
    }
};

TEST_F(ChannelTable, StartsAsOneChainOfFreeNodes)
{
    const ChannelTableView t = snapshot_linklist();
    EXPECT_TRUE(list_is_sound(t));
    EXPECT_EQ(t.head, 1);
    EXPECT_EQ(t.tail, 64);
    EXPECT_EQ(t.nodes[0].prev, 0);
    EXPECT_EQ(t.nodes[63].next, LIST_END);
}

TEST_F(ChannelTable, AddFindAndRefreshOfOneCall)
{
    // The first call takes node 1 and expires 60 seconds after the add.
    const int k = add_listnote(call("A@1\r", 3));
    EXPECT_EQ(k, 1);
    EXPECT_EQ(snapshot_linklist().nodes[0].expire, now32() + 60);

    sip_clock_advance(40);
    ListNote asked{};
    std::strcpy(asked.callid, "A@1\r");
    // A find copies the stored call into the asked note and pushes the expiry back to now + 60.
    EXPECT_EQ(find_listnote(&asked), k);
    EXPECT_STREQ(asked.ip, "10.10.1.3");
    EXPECT_EQ(asked.channel, 3);
    EXPECT_EQ(asked.audio_port, 5003);
    EXPECT_EQ(asked.video_port, 9003);
    EXPECT_EQ(asked.video_pt, 96);
    EXPECT_EQ(asked.is_ios, 1);
    EXPECT_EQ(snapshot_linklist().nodes[0].expire, now32() + 60);

    // The same key again updates the node in place.
    sip_clock_advance(10);
    ListNote again = call("A@1\r", 6);
    EXPECT_EQ(add_listnote(again), k);
    EXPECT_EQ(find_listnote(&asked), k);
    EXPECT_EQ(asked.channel, 6);
    EXPECT_EQ(snapshot_linklist().nodes[0].expire, now32() + 60);

    ListNote unknown{};
    std::strcpy(unknown.callid, "B@1\r");
    EXPECT_EQ(find_listnote(&unknown), 0);
    // An empty key is refused on add and is never found.
    ListNote nokey = call("");
    EXPECT_EQ(add_listnote(nokey), -1);
    EXPECT_EQ(find_listnote(&nokey), 0);
}

TEST_F(ChannelTable, FullTableTakesANewCallOnceOneHasExpired)
{
    for (int i = 1; i <= LIST_NODES; ++i) {
        EXPECT_EQ(add_listnote(call("C" + std::to_string(i))), i);
    }
    // All 64 nodes hold calls that have not expired, so the 65th call is refused.
    EXPECT_EQ(add_listnote(call("NEW")), -1);

    // Everything but node 10 stays alive.
    sip_clock_advance(30);
    for (int i = 1; i <= LIST_NODES; ++i) {
        if (i != 10) {
            ListNote n = call("C" + std::to_string(i));
            EXPECT_EQ(find_listnote(&n), i);
        }
    }
    // At t = 61, node 10, last set at t = 0, has expired at 60, while the refreshed calls run to
    // 90. The new call reuses node 10, which becomes the tail.
    sip_clock_advance(31);
    EXPECT_EQ(add_listnote(call("NEW")), 10);
    const ChannelTableView t = snapshot_linklist();
    EXPECT_TRUE(list_is_sound(t));
    EXPECT_EQ(t.tail, 10);
    // No other node has expired, so the table is full again.
    EXPECT_EQ(add_listnote(call("NEWER")), -1);
}

TEST_F(ChannelTable, FullTableWhoseTailExpired)
{
    for (int i = 1; i <= LIST_NODES; ++i) {
        add_listnote(call("C" + std::to_string(i)));
    }
    sip_clock_advance(30);
    for (int i = 1; i < LIST_NODES; ++i) {
        ListNote n = call("C" + std::to_string(i));
        find_listnote(&n);
    }
    sip_clock_advance(31);
    // Only node 64, the tail, was not refreshed, so it is reclaimed in place.
    EXPECT_EQ(add_listnote(call("NEW")), LIST_NODES);
    EXPECT_TRUE(list_is_sound(snapshot_linklist()));
}

TEST_F(ChannelTable, FreeingHeadMiddleAndTail)
{
    for (int i = 1; i <= 4; ++i) {
        add_listnote(call("K" + std::to_string(i)));
    }
    // A freed head goes behind the last free node. Node 2 becomes head with prev 0, and node 1
    // becomes tail with prev 64.
    del_listnote(1);
    ChannelTableView t = snapshot_linklist();
    EXPECT_TRUE(list_is_sound(t));
    EXPECT_EQ(t.head, 2);
    EXPECT_EQ(t.nodes[1].prev, 0);
    EXPECT_EQ(t.tail, 1);
    EXPECT_EQ(t.nodes[0].prev, 64);
    EXPECT_EQ(t.nodes[0].next, LIST_END);

    // Node 3 leaves the gap between nodes 2 and 4, which are then linked to each other, and goes
    // to the tail behind node 1.
    del_listnote(3);
    t = snapshot_linklist();
    EXPECT_TRUE(list_is_sound(t));
    EXPECT_EQ(t.nodes[1].next, 4);
    EXPECT_EQ(t.nodes[3].prev, 2);
    EXPECT_EQ(t.tail, 3);

    // The tail is only cleared.
    del_listnote(3);
    EXPECT_EQ(snapshot_linklist().tail, 3);
    EXPECT_EQ(snapshot_linklist().nodes[2].prev, 1);

    // Out-of-range numbers change nothing.
    del_listnote(0);
    del_listnote(65);
    update_listnote(-3);
    update_listnote(LIST_END);
    EXPECT_TRUE(list_is_sound(snapshot_linklist()));

    // A new call goes to the first free node behind the calls in use.
    EXPECT_EQ(add_listnote(call("K5")), 5);
}

TEST_F(ChannelTable, MediaRefreshAndLazyReclaiming)
{
    const int a = add_listnote(call("A"));
    sip_clock_advance(20);
    const int b = add_listnote(call("B"));
    // A was added at t = 0, and B at t = 20 with expiry 80. The media refresh sets A to 20 + 30 =
    // 50.
    update_listnote(a); // now + 30
    EXPECT_EQ(snapshot_linklist().nodes[static_cast<std::size_t>(a - 1)].expire, now32() + 30);

    // A is past its media refresh, B is not: a walk towards B reclaims A.
    sip_clock_advance(31);
    // At t = 51, A is past its expiry of 50 and B is not. Finding B frees A, so B moves up to
    // head.
    ListNote n = call("B");
    EXPECT_EQ(find_listnote(&n), b);
    const ChannelTableView t = snapshot_linklist();
    EXPECT_TRUE(list_is_sound(t));
    EXPECT_EQ(t.head, b);
    EXPECT_EQ(t.nodes[static_cast<std::size_t>(a - 1)].callid[0], '\0');
    ListNote gone = call("A");
    EXPECT_EQ(find_listnote(&gone), 0);
}

// Random adds, finds, refreshes, frees and clock steps. After every step the
// list must be sound, and every call the model knows as live must sit on the
// node and with the expiry the model says; nothing else may be present.
TEST_F(ChannelTable, InvariantsHoldUnderRandomOperations)
{
    struct Entry {
        int node;
        int32_t expire;
    };
    // Six seeds give six reproducible runs, each from a fresh list.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        init_linklist();
        std::mt19937 rng(seed);
        std::map<std::string, Entry> model;
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        for (int step = 0; step < 1500; ++step) {
            // Ninety names over 64 nodes let the table fill, so both refusals and reclaims occur.
            const std::string key = "CALL" + std::to_string(pick(90)) + "\r";
            const int32_t now = now32();
            // Ops 0 to 3 add, 4 to 6 find, 7 frees a node, 8 refreshes a node's media, and 9 steps
            // the clock by 0 to 24 seconds.
            const int op = pick(10);
            if (op < 4) {
                const auto before = model.find(key);
                // A call still counts as live at the second it expires.
                const bool live = before != model.end() && before->second.expire >= now;
                const int r = add_listnote(call(key));
                // A refusal is only allowed while all 64 nodes hold live calls.
                if (r == -1) {
                    int live_calls = 0;
                    for (const auto &[k, e] : model) {
                        live_calls += e.expire >= now;
                    }
                    ASSERT_EQ(live_calls, LIST_NODES) << "seed " << seed << " step " << step;
                } else {
                    if (live) {
                        ASSERT_EQ(r, before->second.node);
                    }
                    model[key] = {r, now + 60};
                }
            } else if (op < 7) {
                ListNote n{};
                std::strcpy(n.callid, key.c_str());
                const int r = find_listnote(&n);
                const auto it = model.find(key);
                if (it == model.end()) {
                    ASSERT_EQ(r, 0);
                } else if (it->second.expire >= now || r != 0) {
                    ASSERT_EQ(r, it->second.node) << "seed " << seed << " step " << step;
                }
                if (r != 0) {
                    model[key] = {r, now + 60};
                }
            } else if (op == 7) {
                const int k = 1 + pick(LIST_NODES);
                del_listnote(k);
                std::erase_if(model, [k](const auto &e) { return e.second.node == k; });
            } else if (op == 8) {
                const int k = 1 + pick(LIST_NODES);
                update_listnote(k);
                for (auto &[name, e] : model) {
                    if (e.node == k) {
                        // The media refresh gives now + 30, shorter than the 60 seconds of an add
                        // or a find.
                        e.expire = now + 30;
                    }
                }
            } else {
                sip_clock_advance(pick(25));
            }

            const ChannelTableView t = snapshot_linklist();
            ASSERT_TRUE(list_is_sound(t)) << "seed " << seed << " step " << step;
            std::map<std::string, Entry> present;
            for (int k = 1; k <= LIST_NODES; ++k) {
                const ListNote &n = t.nodes[static_cast<std::size_t>(k - 1)];
                if (n.callid[0] != '\0') {
                    present[n.callid] = {k, n.expire};
                }
            }
            // Every call the model holds as live must be present with its node and its expiry.
            for (const auto &[name, e] : model) {
                if (e.expire >= now32()) {
                    const auto it = present.find(name);
                    ASSERT_NE(it, present.end()) << name << " lost, seed " << seed << " step " << step;
                    ASSERT_EQ(it->second.node, e.node);
                    ASSERT_EQ(it->second.expire, e.expire);
                }
            }
            // Expired calls may linger on their node, so only the node is checked for what is
            // present.
            for (const auto &[name, e] : present) {
                const auto it = model.find(name);
                ASSERT_NE(it, model.end()) << name << " appeared, seed " << seed << " step " << step;
                ASSERT_EQ(it->second.node, e.node);
            }
            // The model takes over the table's view, which drops reclaimed calls and keeps
            // lingering ones.
            model = present;
        }
    }
}

} // namespace

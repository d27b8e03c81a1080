// The channel table: one node per call between a LAN device and a phone, keyed
// by the call-id key. Used by the LAN SIP thread, the phone-side SIP readers,
// the re-invite thread (which calls in while holding hashmap_mutex) and the
// audio relay. Every operation takes list_mutex for its whole run and copies
// fields in or out; nobody keeps a pointer into the table.
#pragma once

#include <array>

#include "sip/sip_types.h"

/// Number of nodes; nodes are numbered 1..LIST_NODES.
inline constexpr int LIST_NODES = 64;
/// `next` of the last node.
inline constexpr int32_t LIST_END = 0xFFFF;

/// Empties the table: every node free, linked 1..64 in order. Called once at
/// start-up before any SIP traffic.
void init_linklist();

/// Records a call, or refreshes it when a node already holds its call-id key.
/// The node expires 60 s later. Expired nodes met on the way are reclaimed.
/// Returns the node number 1..64, or -1 when the table is full of live calls
/// or the note has no call-id key.
int add_listnote(ListNote note);

/// Calls still live (not expired) whose LAN device is ip.
int count_listnotes_from(const char *ip);

/// Looks the note's call-id key up. On success pushes the node's expiry to
/// now + 60, copies the call's fields into *note and returns the node number;
/// returns 0 when no node holds the key.
int find_listnote(ListNote *note);

/// Keeps node k alive for another 30 s (the audio relay calls it during media).
/// Numbers outside 1..64 are ignored.
void update_listnote(int k);

/// Frees node k (moved behind the last node in use). Numbers outside 1..64 are ignored.
void del_listnote(int k);

/// A copy of the whole table for diagnostics and tests.
struct ChannelTableView {
    std::array<ListNote, LIST_NODES> nodes;
    int head;
    int tail;
};
ChannelTableView snapshot_linklist();

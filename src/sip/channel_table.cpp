// The channel table: 64 fixed nodes threaded into one doubly linked list in
// which every node in use comes before every free node. A freed node moves to
// the tail, so a walk from the head may stop at the first free node. Nodes
// are not freed on BYE; a walk reclaims any node whose expiry has passed.
#include "sip/channel_table.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "sip/sip_clock.h"

std::mutex list_mutex;

namespace {

// Every node free, node k linked to k-1 and k+1, node 64 last.
constexpr std::array<ListNote, LIST_NODES> empty_list()
{
    std::array<ListNote, LIST_NODES> nodes{};
    for (int k = 1; k <= LIST_NODES; ++k) {
        nodes[static_cast<std::size_t>(k - 1)].prev = k - 1;
        nodes[static_cast<std::size_t>(k - 1)].next = k == LIST_NODES ? LIST_END : k + 1;
    }
    return nodes;
}

std::array<ListNote, LIST_NODES> list_nodes = empty_list();
int list_head = 1;
int list_tail = LIST_NODES;

constexpr int NOTE_LIFETIME = 60;
constexpr int MEDIA_LIFETIME = 30;

bool valid_node(int k)
{
    return k >= 1 && k <= LIST_NODES;
}

ListNote &node(int k)
{
    return list_nodes[static_cast<std::size_t>(k - 1)];
}

int32_t clock_seconds()
{
    return static_cast<int32_t>(sip_now());
}

void copy_call_fields(ListNote &to, const ListNote &from)
{
    std::memcpy(to.ip, from.ip, sizeof to.ip);
    to.ip[sizeof to.ip - 1] = '\0';
    to.video_pt = from.video_pt;
    to.audio_codec = from.audio_codec;
    to.video_port = from.video_port;
    to.audio_port = from.audio_port;
    to.channel = from.channel;
    to.is_ios = from.is_ios;
}

bool same_key(const ListNote &n, const char *key)
{
    return std::strncmp(n.callid, key, CALLID_KEY_SIZE) == 0;
}

// Frees node k with list_mutex held: clears it and moves it behind the tail.
void _del_listnote(int k)
{
    printf("del list[%d]\n", k);
    ListNote &n = node(k);
    n.callid[0] = '\0';
    n.expire = 0;
    if (k == list_head) {
        list_head = n.next;
        if (valid_node(list_head)) {
            node(list_head).prev = 0;
        }
    } else if (k == list_tail) {
        return;
    } else {
        node(n.prev).next = n.next;
        node(n.next).prev = n.prev;
    }
    node(list_tail).next = k;
    n.prev = list_tail;
    n.next = LIST_END;
    list_tail = k;
}

enum class WalkStop { FreeNode, SameKey, Exhausted };

struct WalkResult {
    WalkStop stop;
    int node;
};

// The walk shared by add and find: from the head along `next`, reclaiming
// expired nodes, until a free node or a node holding `key`. A node reclaimed
// on the way is met again at the tail, so it does not use up one of the 64
// visits; a reclaimed tail stays in place and is visited again at once. This
// lets a full table with one expired call take a new call in the same walk.
WalkResult walk_list(const char *key, int32_t now)
{
    int visits_left = LIST_NODES;
    int k = list_head;
    while (visits_left-- > 0 && valid_node(k)) {
        ListNote &n = node(k);
        if (n.callid[0] == '\0') {
            return {WalkStop::FreeNode, k};
        }
        if (same_key(n, key)) {
            return {WalkStop::SameKey, k};
        }
        int next = n.next;
        if (n.expire < now) {
            const bool was_tail = k == list_tail;
            _del_listnote(k);
            ++visits_left;
            if (was_tail) {
                next = k;
            }
        }
        k = next;
    }
    return {WalkStop::Exhausted, 0};
}

} // namespace

void init_linklist()
{
    std::lock_guard lock(list_mutex);
    list_nodes = empty_list();
    list_head = 1;
    list_tail = LIST_NODES;
}

int add_listnote(ListNote note)
{
    note.callid[CALLID_KEY_SIZE - 1] = '\0';
    if (note.callid[0] == '\0') {
        // A node keyed by nothing would read as free and could never be found.
        return -1;
    }
    std::lock_guard lock(list_mutex);
    const int32_t now = clock_seconds();
    const WalkResult found = walk_list(note.callid, now);
    if (found.stop == WalkStop::Exhausted) {
        return -1;
    }
    ListNote &n = node(found.node);
    if (found.stop == WalkStop::FreeNode) {
        std::memcpy(n.callid, note.callid, CALLID_KEY_SIZE);
    }
    n.expire = now + NOTE_LIFETIME;
    copy_call_fields(n, note);
    return found.node;
}

int find_listnote(ListNote *note)
{
    char key[CALLID_KEY_SIZE];
    std::memcpy(key, note->callid, CALLID_KEY_SIZE);
    key[CALLID_KEY_SIZE - 1] = '\0';
    if (key[0] == '\0') {
        return 0;
    }
    std::lock_guard lock(list_mutex);
    const int32_t now = clock_seconds();
    const WalkResult found = walk_list(key, now);
    if (found.stop != WalkStop::SameKey) {
        return 0;
    }
    ListNote &n = node(found.node);
    n.expire = now + NOTE_LIFETIME;
    copy_call_fields(*note, n);
    return found.node;
}

int count_listnotes_from(const char *ip)
{
    std::lock_guard lock(list_mutex);
    const int32_t now = clock_seconds();
    int n = 0;
    int visits_left = LIST_NODES;
    for (int k = list_head; visits_left-- > 0 && valid_node(k); k = node(k).next) {
        const ListNote &note = node(k);
        if (note.callid[0] == '\0') {
            break; // nodes in use come before every free node
        }
        if (note.expire >= now && std::strncmp(note.ip, ip, sizeof note.ip) == 0) {
            ++n;
        }
    }
    return n;
}

void update_listnote(int k)
{
    if (!valid_node(k)) {
        return;
    }
    std::lock_guard lock(list_mutex);
    node(k).expire = clock_seconds() + MEDIA_LIFETIME;
}

void del_listnote(int k)
{
    if (!valid_node(k)) {
        return;
    }
    std::lock_guard lock(list_mutex);
    _del_listnote(k);
}

ChannelTableView snapshot_linklist()
{
    std::lock_guard lock(list_mutex);
    return ChannelTableView{list_nodes, list_head, list_tail};
}

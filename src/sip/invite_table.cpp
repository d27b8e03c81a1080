// The invite table on uthash, keyed by account ID. Each record is allocated on
// its own and released when it leaves the table. hashmap_mutex guards every
// operation and every walk.
#include "sip/invite_table.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/text_utils.h"
#include "sip/sip_clock.h"

std::mutex hashmap_mutex;

namespace {

// The uthash table head; nullptr means the table is empty.
InviteCmd *invite_head = nullptr;

// The key is bounded by copy_field, as in add_invite_cmd, so both sides use the same form. The
// caller must hold hashmap_mutex.
InviteCmd *lookup_account(const char *device_id)
{
    char key[ACCOUNT_ID_SIZE];
    copy_field(key, device_id);
    InviteCmd *found = nullptr;
    HASH_FIND_STR(invite_head, key, found);
    return found;
}

// A linear scan that returns the first match in hash order, comparing at most CALLID_KEY_SIZE
// bytes.
InviteCmd *lookup_callid(const char *callid)
{
    InviteCmd *r = nullptr;
    InviteCmd *tmp = nullptr;
    HASH_ITER(hh, invite_head, r, tmp)
    {
        if (std::strncmp(r->callid, callid, CALLID_KEY_SIZE) == 0) {
            return r;
        }
    }
    return nullptr;
}

int records_from(const char *src_ip)
{
    int n = 0;
    InviteCmd *r = nullptr;
    InviteCmd *tmp = nullptr;
    HASH_ITER(hh, invite_head, r, tmp)
    {
        if (std::strncmp(r->src_ip, src_ip, IP_TEXT_SIZE) == 0) {
            ++n;
        }
    }
    return n;
}

// Clears the hash handle, so the copy carries no links into the table.
InviteCmd copy_out(const InviteCmd &r)
{
    InviteCmd out = r;
    out.hh = UT_hash_handle{};
    return out;
}

// The record of device_id when it still carries callid.
InviteCmd *lookup_same_call(const char *device_id, const char *callid)
{
    InviteCmd *r = lookup_account(device_id);
    if (r == nullptr || std::strncmp(r->callid, callid, CALLID_KEY_SIZE) != 0) {
        return nullptr;
    }
    return r;
}

void remove_record(InviteCmd *r)
{
    // Unlinks first; the record is freed when release goes out of scope, so r is invalid
    // afterwards. The HASH_ITER loops keep tmp, so they may remove the current record.
    HASH_DEL(invite_head, r);
    std::unique_ptr<InviteCmd> release(r);
}

} // namespace

void init_invite_hashmap()
{
    delete_all_invite_cmd();
}

int add_invite_cmd(const InviteCmd *record)
{
    std::lock_guard lock(hashmap_mutex);
    // An existing account is updated in place, with no limit checks.
    InviteCmd *r = lookup_account(record->device_id);
    if (r == nullptr) {
        // A new account is refused once the table holds INVITE_TABLE_MAX records or its src_ip
        // already has INVITES_PER_DEVICE records.
        if (static_cast<int>(HASH_COUNT(invite_head)) >= INVITE_TABLE_MAX ||
            records_from(record->src_ip) >= INVITES_PER_DEVICE) {
            return -1;
        }
        auto fresh = std::make_unique<InviteCmd>();
        copy_field(fresh->device_id, record->device_id);
        // The table owns the record from here on. device_id is its hash key and must not change
        // while it is in the table.
        r = fresh.release();
        HASH_ADD_STR(invite_head, device_id, r);
    }
    copy_field(r->callid, record->callid);
    copy_field(r->invite, record->invite);
    copy_field(r->src_ip, record->src_ip);
    r->ack = record->ack;
    r->armed = record->armed;
    // Each add, new or updated, restarts the lifetime.
    r->expire = static_cast<int32_t>(sip_now()) + INVITE_LIFETIME;
    return 0;
}

bool find_invite_cmd(const char *device_id, InviteCmd *out)
{
    std::lock_guard lock(hashmap_mutex);
    const InviteCmd *r = lookup_account(device_id);
    if (r == nullptr) {
        return false;
    }
    *out = *r;
    // The copy carries no links into the table.
    out->hh = UT_hash_handle{};
    return true;
}

void delete_invite_cmd(const char *device_id)
{
    std::lock_guard lock(hashmap_mutex);
    if (InviteCmd *r = lookup_account(device_id)) {
        remove_record(r);
    }
}

void delete_invite_cmd_bycallid(const char *callid)
{
    std::lock_guard lock(hashmap_mutex);
    if (InviteCmd *r = lookup_callid(callid)) {
        remove_record(r);
    }
}

int set_invite_ack_bycallid(const char *callid)
{
    std::lock_guard lock(hashmap_mutex);
    // Only the first match in hash order is marked.
    InviteCmd *r = lookup_callid(callid);
    if (r == nullptr) {
        return 0;
    }
    r->ack = 1;
    return 1;
}

int find_invite_cmd_bycallid(const char *callid)
{
    std::lock_guard lock(hashmap_mutex);
    InviteCmd *r = nullptr;
    InviteCmd *tmp = nullptr;
    HASH_ITER(hh, invite_head, r, tmp)
    {
        printf("%s , %s\n", r->device_id, r->callid);
        if (std::strncmp(r->callid, callid, CALLID_KEY_SIZE) == 0) {
            printf("find callid:%s from invite hashmap\n", callid);
        } else {
            printf("not match callid %s %s\n", callid, r->callid);
        }
    }
    return 0;
}

void delete_all_invite_cmd()
{
    std::lock_guard lock(hashmap_mutex);
    InviteCmd *r = nullptr;
    InviteCmd *tmp = nullptr;
    HASH_ITER(hh, invite_head, r, tmp)
    {
        remove_record(r);
    }
}

int get_invite_cmd_count()
{
    std::lock_guard lock(hashmap_mutex);
    return static_cast<int>(HASH_COUNT(invite_head));
}

// visit runs under hashmap_mutex, which is not recursive, so it must not call functions of this
// table. After Remove, the record it was given is freed.
void walk_invite_cmds(const std::function<InviteVisit(InviteCmd &)> &visit)
{
    std::lock_guard lock(hashmap_mutex);
    InviteCmd *r = nullptr;
    InviteCmd *tmp = nullptr;
    HASH_ITER(hh, invite_head, r, tmp)
    {
        if (visit(*r) == InviteVisit::Remove) {
            remove_record(r);
        }
    }
}

std::vector<InviteCmd> take_expired_invite_cmds(int32_t now)
{
    std::vector<InviteCmd> expired;
    std::lock_guard lock(hashmap_mutex);
    InviteCmd *r = nullptr;
    InviteCmd *tmp = nullptr;
    HASH_ITER(hh, invite_head, r, tmp)
    {
        // The test is strictly greater: with expire 100, now 100 keeps the record and now 101
        // takes it. Copying and removal happen in one locked pass.
        if (now > r->expire) {
            expired.push_back(copy_out(*r));
            remove_record(r);
        }
    }
    return expired;
}

std::vector<InviteCmd> invite_cmds_snapshot()
{
    std::vector<InviteCmd> out;
    std::lock_guard lock(hashmap_mutex);
    out.reserve(HASH_COUNT(invite_head));
    InviteCmd *r = nullptr;
    InviteCmd *tmp = nullptr;
    HASH_ITER(hh, invite_head, r, tmp)
    {
        out.push_back(copy_out(*r));
    }
    return out;
}

bool arm_invite_cmd(const char *device_id, const char *callid)
{
    std::lock_guard lock(hashmap_mutex);
    // add_invite_cmd overwrites an account's callid in place, so this guard keeps a stale callid
    // from touching the newer call.
    InviteCmd *r = lookup_same_call(device_id, callid);
    if (r == nullptr) {
        return false;
    }
    r->armed = 1;
    return true;
}

bool delete_invite_cmd_if(const char *device_id, const char *callid)
{
    std::lock_guard lock(hashmap_mutex);
    // The same callid guard as arm_invite_cmd: a record replaced by a newer call survives.
    InviteCmd *r = lookup_same_call(device_id, callid);
    if (r == nullptr) {
        return false;
    }
    remove_record(r);
    return true;
}

// The invite table: one pending INVITE per phone account that the LAN is trying
// to ring. The LAN SIP thread stores and cancels records, the phone-side SIP
// readers acknowledge them, and the re-invite thread sweeps a copy of the
// table every 2 s. hashmap_mutex is held only inside these operations; a
// walk_invite_cmds visitor may call into the channel table (hashmap_mutex is
// always taken before list_mutex, never after).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <uthash.h>

#include "sip/sip_types.h"

/// Account IDs are cut to 15 characters.
inline constexpr std::size_t ACCOUNT_ID_SIZE = 16;
/// Seconds a stored INVITE waits for the phone before the LAN is answered busy.
inline constexpr int INVITE_LIFETIME = 58;
/// Pending INVITEs the table holds at most, and at most from one LAN device:
/// a host that sends INVITEs for ever new accounts fills its own share, not
/// the table, and a real door station's call still gets through.
inline constexpr int INVITE_TABLE_MAX = 64;
inline constexpr int INVITES_PER_DEVICE = 16;

/// One pending INVITE towards a phone.
struct InviteCmd {
    char device_id[ACCOUNT_ID_SIZE]; ///< the phone's account ID, upper case (the key)
    char callid[CALLID_KEY_SIZE];    ///< call-id key of the INVITE
    char invite[SIP_MSG_SIZE];       ///< the INVITE exactly as the LAN device sent it
    char src_ip[IP_TEXT_SIZE];       ///< dotted address of the LAN device
    uint8_t ack;                     ///< 1 once the phone answered 180 or 48x
    uint8_t armed;                   ///< set by the first sweep that finds the phone reachable
    int32_t expire;                  ///< wall-clock second: last store + 58
    UT_hash_handle hh;
};

/// Empties the table. Called once at start-up before any SIP traffic.
void init_invite_hashmap();

/// Stores the INVITE for record->device_id, replacing any pending one for the
/// same account; its 58 s start again. Returns 0, or -1 when a new account
/// would exceed INVITE_TABLE_MAX records, or INVITES_PER_DEVICE records from
/// record->src_ip (nothing is stored then).
int add_invite_cmd(const InviteCmd *record);

/// Copies the pending record of an account into *out. Returns true when there is one.
bool find_invite_cmd(const char *device_id, InviteCmd *out);

/// Drops the pending record of an account, if any.
void delete_invite_cmd(const char *device_id);

/// Drops the first record with this call-id key, if any.
void delete_invite_cmd_bycallid(const char *callid);

/// Marks the first record with this call-id key as answered by the phone.
/// Returns 1, or 0 when no record has the key.
int set_invite_ack_bycallid(const char *callid);

/// Logs every record against the key (diagnostics). Returns 0.
int find_invite_cmd_bycallid(const char *callid);

/// Drops every record.
void delete_all_invite_cmd();

/// Number of pending records.
int get_invite_cmd_count();

/// Removes every record whose expiry is before now and returns them.
std::vector<InviteCmd> take_expired_invite_cmds(int32_t now);

/// A copy of every record (the sweep works on it without holding the lock).
std::vector<InviteCmd> invite_cmds_snapshot();

/// Arms the record of device_id if it still carries callid. Returns true if so.
bool arm_invite_cmd(const char *device_id, const char *callid);

/// Drops the record of device_id if it still carries callid. Returns true if so.
bool delete_invite_cmd_if(const char *device_id, const char *callid);

/// What a sweep does with the record it visited.
enum class InviteVisit { Keep, Remove };

/// Visits every record with hashmap_mutex held for the whole walk; the visitor
/// may change the record (e.g. arm it; never its device_id) and asks for its removal by returning
/// InviteVisit::Remove. The visitor must not call the other invite-table
/// operations; it may use the channel table.
void walk_invite_cmds(const std::function<InviteVisit(InviteCmd &)> &visit);

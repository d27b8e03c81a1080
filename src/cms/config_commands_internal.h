// Private to the CMS command service: the pieces of the configuration actions
// that the TCP dispatcher and the tests reach (records collected while the
// JSON lock is held, the pending interface settings, the interfaces file
// installer with its paths given).
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/lan_info.h"

/// A CMS command record waiting to be queued. A handler that runs under
/// jason_mutex collects its records and the dispatcher queues them once the
/// lock is released: the command thread takes jason_mutex too, and a producer
/// waiting for room in a full queue must not hold it.
struct CmsRecord {
    std::uint8_t code;
    std::uint8_t sub;
    std::uint16_t len; ///< the record's length field; text records use text.size() + 2
    std::string text;
};
using CmsRecords = std::vector<CmsRecord>;

inline CmsRecord cms_record(std::uint8_t code, std::uint8_t sub, std::uint16_t len)
{
    return {code, sub, len, {}};
}
inline CmsRecord cms_text_record(std::uint8_t code, std::uint8_t sub, std::string_view text)
{
    return {code, sub, static_cast<std::uint16_t>(text.size() + 2), std::string(text)};
}

/// Queues the records in order. Returns how many were queued.
int queue_cms_records(const CmsRecords &records);

/// setconfig without the queueing: applies the request and appends the records
/// it asks for (13, 7, 15 in that order) to out. The caller holds jason_mutex.
void setconfig_collect(json_object *root, CmsRecords *out);

/// A settings text as the configuration keeps it: up to the first line break
/// (or NUL), at most max bytes, never ending inside a UTF-8 sequence.
std::string config_text(std::string_view value, std::size_t max);

/// The pending settings of LAN lan (0 "eth0", 1 "eth1"). Until a request
/// changes it, the pending DHCP mode is the interface's current one.
LanInfo pending_lan(int lan);
void set_pending_lan(int lan, const LanInfo &record);
/// Forgets the pending settings (tests).
void reset_pending_lans();

/// True for a dotted IPv4 address ("a.b.c.d").
bool is_ipv4_text(const char *text);

/// The board's interfaces file.
inline constexpr char kInterfacesPath[] = "/etc/network/interfaces";

enum class InstallResult { Installed, Unchanged, Failed };
/// Rewrites the stanza of ifname in the interfaces file at live_path with
/// record: the new file is written completely to a private temporary file in
/// the same folder, flushed and renamed over the live one, and the previous
/// file is kept beside it as "<name>.bak". On any failure the live file stays
/// as it was. Prints what happened.
InstallResult install_lan_settings(const char *ifname, const LanInfo &record, const char *live_path);

/// Paths the factory reset works on; tests point them elsewhere.
struct FactoryPaths {
    const char *sql_dump = "/var/iot/rezoZOZ_chs_def.sql";
    const char *iotm_data = "/var/iot/iotm_dat";
    unsigned pause_scale = 1; ///< 0 skips the pauses (tests)
};
void cms_factory_reset_with(const FactoryPaths &paths, bool reboot);

/// The version bookkeeping of a "SWVersion" request: returns true when the
/// request named a tracked program whose stored version was changed.
bool software_version_update(const char *request);

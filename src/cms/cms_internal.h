// Private to the CMS command service: the pieces its files share (the UDP
// action table, the duplicate filter, CMS address learning, the documents it
// builds and the senders of the CMS command thread).
#pragma once

#include <json-c/json.h>

#include <mutex>

#include "cms/cms_protocol.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

struct bufferevent;

// --- duplicate filter -----------------------------------------------------------
inline constexpr int CMS_SERIAL_RING = 8;
extern int32_t iserial[CMS_SERIAL_RING];
extern int iserial_cnt;

/// True when s is one of the last eight serials; otherwise records it.
bool cms_serial_repeated(int32_t s);

// --- UDP actions ---------------------------------------------------------------
using UdpCmsHandler = int (*)(const char *sender, json_object *root);
struct UdpCmsFunc {
    const char *action;
    UdpCmsHandler handler;
};
/// Thirteen actions, ended by {"EOD", nullptr}.
extern const UdpCmsFunc gUdpcmsFunc[14];

/// 1 once a "CMS-Address" carried a url.
extern int hascmsip;
/// Identical announcements of the current CmsIP counted so far.
extern int cms_ip_cnt;
/// Milliseconds per step of the answer delay: the last octet of HomeIp.
extern std::atomic<int> send_delaytm;

/// A copy of CmsIP, safe on any thread (the loop thread changes it).
using CmsIpText = std::array<char, 32>;
CmsIpText cms_ip();

/// What one announced CMS address did.
enum class CmsAddressStep { Ignored, Changed, Counted, Persisted, Repeated };
/// Applies an announced CMS address: refuses the gateway's own address on the
/// LAN that RegisterIP does not select, counts repeats and writes CmsIP to the
/// configuration file on the sixth identical announcement.
CmsAddressStep cms_address_learn(const char *address);

/// True when the first 8 characters of pattern match group_id, '#' matching any.
bool cms_target_matches(const char *pattern, const char *group_id);

/// m for the delayed answers: the low 8 bits of data, 1 when absent or 0.
int cms_delay_multiplier(json_object *root);

// --- documents -------------------------------------------------------------------
/// text with '"', '\\' and control characters escaped for a JSON string.
std::string cms_json_escape(std::string_view text);

inline constexpr std::string_view CMS_HEAD_ANSWER = "\"success\":true";
inline constexpr std::string_view CMS_HEAD_REPORT = "\"action\":\"deviceInfo\"";

/// The System document, long form, with head as its first member.
std::string cms_system_document(std::string_view head);
/// The System document, short form, for LAN index lan (0 or 1).
std::string cms_system_document_short(std::string_view head, int lan);
/// The "RGX4000Param" answer.
std::string cms_rgx_document();
/// The pairing answer for the 14-digit stamp.
std::string cms_pairing_document(const char *stamp);
/// The daemon's own version as reported to the CMS.
inline constexpr const char *HUBC_VERSION_TEXT = "1.2.00-20200728-170602";

/// Firmware and hardware version texts reported by the I/O process (empty until then).
extern char r1ver_info[64];
extern char hwver_info[64];

// --- TCP replies and the CMS command thread ---------------------------------------
/// Writes the reply of one TCP request: r <= 0 {"success":false}, 55
/// {"success":true}, else the document for r.
void TcpSessionHandle(const char *text, int len, bufferevent *bev);

/// mode 0: writes the answer document of code to the connection bev.
/// mode 1: opens a connection for the report of code (to CmsIP, the querying
/// peer or the gateway's own RezoZOZ port), writes it and closes it;
/// *sock is the socket variable (-1 when not connected).
int SendCMSCmd1(int mode, bufferevent *bev, int *sock, int code, const char *peer);
/// Starts a detached worker for code with the delay multiplier sub.
int SendCMSCmd2(int code, int sub);
/// Starts a detached worker with a copy of the record from its code byte on.
int SendCMSCmd3(const unsigned char *from_code, int len);
/// The body of the CMS command thread for one record.
void cms_run_record(const unsigned char *record);

/// One request to the RezoZOZ, the CMS or a LAN device; see device_cmd.cpp.
int SendDeviceCmd(int *sock, const char *host, int port, int kind, int sub, const char *text);

/// The largest CMS command record and a text that still fits one.
inline constexpr std::size_t CMS_TEXT_MAX = 512 - 5;

/// Holds jason_mutex for a scope.
class JasonLock {
public:
    JasonLock() : lock_(jason_mutex) {}

private:
    std::lock_guard<std::mutex> lock_;
};

// --- I/O process and IoT manager links --------------------------------------------
/// The P2P UID stored in the hardware, as the I/O process reported it (empty until then).
extern char tutkuid_info[32];

/// The members of an I/O-process answer that count.
struct IoAnswer {
    char success[8];
    char name[16];
    char stat[64];
};
/// Reads an answer text (at most size bytes). Returns the walk's result: -1
/// for a text that is no JSON object.
int io_answer_read(const char *text, std::size_t size, IoAnswer *out);
/// True when the I/O process's UID is one of the hardware's own (characters
/// 16..19 "111A") and differs from the configured one.
bool tutkuid_is_hardware_uid(const char *uid, const char *configured);
/// Acts on one answer or key event of the I/O process.
void io_process_answer(const char *text, std::size_t size);
/// The I/O-process thread; exits the process when its queue cannot be had.
void thread_Riziv_IO_Proc();

/// Tells the IoT manager to download the IP table again (type-4 record).
void notice_iotm_downloadiptable();
/// Forwards an alarm notice text to the IoT manager unchanged (type-5 record).
void notice_iotm_alarmevent(const char *text);
/// Handles what arrived on an IoT manager connection of TCP 54544: every whole
/// frame in it, in order; a frame not yet complete waits for the rest.
void iotm_cmd_read(bufferevent *bev);

/// Bytes of the LAN command ring.
inline constexpr std::size_t IOT_CMD_RING_SIZE = 16384;
/// Takes the oldest LAN command into buf (IOT_CMD_RING_SIZE bytes). Returns
/// its length, or 0 when the ring is empty.
int pop_IotCmdQ(char *buf);
/// Where a LAN command goes: temperature requests to the local thermostat
/// service (127.0.0.1:54530), the rest to the device server (192.168.0.83:54528).
struct IotCmdTarget {
    const char *host;
    int port;
};
IotCmdTarget iot_cmd_target(const char *text);

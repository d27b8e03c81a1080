// What the files of the push subsystem share among themselves: the ring, the
// phone lookup, target sorting, the texts of the messages, the program runner,
// the provider endpoints and the provider functions the dispatcher calls.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_escape.h"

// --- ring ---------------------------------------------------------------------

/// The push ring: 1024 bytes of entries (length 2 bytes little-endian, code 2
/// bytes high byte first, text bytes). Writers serialise on their own mutex
/// (Push_mutex); the single reader takes no lock. One byte always stays free,
/// so equal indices only ever mean empty, and the write index is published only
/// once a whole entry is in place, so the reader never meets half an entry.
class PushRing {
public:
    static constexpr int kSize = 1024;
    static constexpr int kHeader = 4;
    /// Longest text one entry carries (the ring less the free byte and a header).
    static constexpr int kTextMax = kSize - 1 - kHeader;

    /// Writes one entry (len clamped to 0..kTextMax). Waits in steps of
    /// step_ms while there is no room, at most max_steps steps. Returns the
    /// text length written, or -1 when it gave up (nothing written).
    int push(int len, uint16_t code, const char *text, int max_steps, int step_ms);

    /// Takes one entry: stores its code, copies its text into buf (at most
    /// buf_size - 1 bytes kept, terminated). Returns the entry's length (0 or
    /// more), or -1 when the ring holds no whole entry.
    int pop(uint16_t *code, char *buf, std::size_t buf_size);

    /// Bytes in use (for tests and logs).
    int used() const;

private:
    std::array<uint8_t, kSize> data_{};
    std::atomic<int> write_{0};
    std::atomic<int> read_{0};
};

/// Writes one entry under lock, holding the caller at most bound_ms in all
/// (waiting for the lock, then for room in steps of step_ms). Returns the
/// text length written, or -1 when the entry was not written.
int push_ring_write(PushRing &ring, pthread_mutex_t *lock, int len, uint16_t code, const char *text,
                    int bound_ms, int step_ms);

/// The process's push ring (fed by push_pushMQ, read by the dispatcher).
extern PushRing push_ring;
/// Posted once per entry written; set ready by PushM_init.
extern sem_t Push_sem;
extern std::atomic<bool> push_sem_ready;

/// Takes one entry from the process's ring (dispatcher only). Returns the text
/// length, or -1 when the ring holds no whole entry; buf must hold 1024 bytes.
int pop_pushMQ(uint16_t *code, char *buf);

/// Runs one queue entry as PushType tells (the dispatcher's table).
void dispatch_push(int push_type, uint16_t code, const char *text);

// --- phone lookup --------------------------------------------------------------

/// One phone account of the household, as the RezoZOZ lists it.
struct PhonePushTarget {
    char ID[32];
    char PushID[72];
    char FCMID[256];
    int32_t SysType; ///< 1 Android, 2 iOS
    char State[8];   ///< "ON": pushes wanted
};

/// Rows a lookup keeps: the eight accounts of a household and as many more
/// (the range query also matches IDs such as GroupID_10); the rest are cut.
inline constexpr int kPhoneRowsMax = 16;
using PhoneRows = std::array<PhonePushTarget, kPhoneRowsMax>;

/// Looks the phones up in the RezoZOZ, three attempts. An empty condition
/// selects the household's accounts GroupID_1..GroupID_8. Returns the index of
/// the last row filled, or -1.
int find_phone_pushid(const char *condition, PhoneRows &rows);

/// Reads a RezoZOZ reply of len bytes into rows (at most kPhoneRowsMax; more
/// elements are cut). Returns the number of elements (0 for an empty array),
/// -1 when the reply lacks {"success": or a true "success" with a "data"
/// array, -2 when it does not parse (*error_at: offset where parsing stopped).
int parse_phone_reply(const char *reply, std::size_t len, PhoneRows &rows, int *elements_seen = nullptr,
                      std::size_t *error_at = nullptr);

/// The condition that selects one account: ID='<id>' (quotes in id doubled).
std::string account_condition(std::string_view account_id);

// --- call batch -----------------------------------------------------------------

/// The accounts rung since the batch timer started: four slots.
class CallBatch {
public:
    /// Stores id in the first empty slot unless a slot holds it already.
    void add(std::string_view id);
    /// The condition naming the stored accounts ("ID='a' or ID='b'..."),
    /// empty when no slot is filled; empties the slots.
    std::string take_condition();

private:
    std::array<std::array<char, 32>, 4> slots_{};
};

// --- targets and texts ----------------------------------------------------------

/// The household's phones sorted by channel.
struct PushTargets {
    std::vector<std::string> baidu;      ///< Android push IDs, state not checked
    std::vector<std::string> android;    ///< Android JPush IDs
    std::vector<std::string> gcm;        ///< Android FCM IDs
    std::vector<std::string> ios_notify; ///< iOS notification tokens
    std::vector<std::string> ios_voip;   ///< iOS VoIP tokens
    std::vector<std::string> ios_jpush;  ///< iOS JPush IDs
};

/// Sorts rows 0..last. alarm_member: the VoIP rule takes any FCM ID and no
/// notification-token list is built (the plain alarm push).
PushTargets sort_push_targets(const PhoneRows &rows, int last, bool alarm_member);


/// ["a","b"]
std::string json_quoted_array(const std::vector<std::string> &ids);
/// "a","b"
std::string json_quoted_list(const std::vector<std::string> &ids);
/// a,b (each escaped for use inside one JSON string)
std::string json_plain_list(const std::vector<std::string> &ids);
/// {"registration_id":["a","b"]}
std::string jpush_audience(const std::vector<std::string> &ids);

/// The household's group ID: the first row's ID up to its "_"; empty when it
/// holds no "_".
std::string_view group_id_of(const PhonePushTarget &first_row);

/// NORMAL alarms are routine notices; all others are ALARMs.
bool alarm_is_normal(int alarm_no);
/// Alarm text of the number in the brand's language, or null when it has none.
const char *alarm_text(int alarm_no, bool traditional);
/// "<text>(NickName-GroupID)" or "(NickName-GroupID)".
std::string alarm_title(int alarm_no, bool traditional, std::string_view nick, std::string_view group);

/// A new random message serial, 1000000..10000000.
unsigned push_serial();

// --- programs and the robot server ----------------------------------------------

/// Runs the program argv[0] (found on PATH) with its arguments, no shell,
/// logging each line of its output "fgets : %s". Returns 1 when a line holds
/// expect (when given), else 0.
int run_program_argv(const std::vector<std::string> &argv, std::string_view expect);

/// Runs argv until a line of output holds expect, at most runs times, pause_s
/// seconds apart. Returns 1 on success.
int run_program_repeated(const std::vector<std::string> &argv, std::string_view expect, int runs,
                         int pause_s);

/// Runs argv in a detached thread, up to three runs until the JPush success
/// marker appears.
int shell_program_thread(std::vector<std::string> argv);

inline constexpr std::string_view kJpushOk = "{\"sendno\":\"0\",\"msg_id\":\"";
inline constexpr std::string_view kGcmOk = ",\"failure\":0,";

// --- provider endpoints -------------------------------------------------------

/// Where the providers are reached; read from "push.ini" in the working
/// directory, compiled-in values for what it does not set. Plain arrays: the
/// dispatcher may still read them while the process ends.
struct PushSettings {
    char jpush_host[128]; ///< host[:port] of the JPush v3 interface (https)
    char gcm_host[128];   ///< host[:port] of the GCM interface (https)
    char gcm_cacert[256]; ///< CA file for the GCM host; empty: the system's
    char baidu_host[128]; ///< host[:port] of the Baidu REST interface (http)
    char baidu_url[256];  ///< web address placed in Baidu messages
};

inline constexpr char kPushSettingsFile[] = "push.ini";

/// Loads the settings (a missing file keeps the defaults) for later jobs.
void push_settings_load(const char *path = kPushSettingsFile);
/// The settings in force.
const PushSettings &push_settings();

// --- providers (dispatcher thread) ----------------------------------------------

int baidu_call_push(const char *condition);
int baidu_alarm_push(int code, const char *condition);
int jiguang_call_push(int mode, const char *condition);
int jiguang_alarm_push(int alarm_no, const char *condition);
int jiguang_alarm1_push(const char *text, const char *condition);
int jiguang_picture_push(const char *filename, const char *condition);
int jiguang_newmessage_push(const char *text, const char *condition);
int jiguang_mailinfo_push(const char *text, const char *condition);

/// The Baidu signature: MD5 (32 upper-case hex digits) of the percent-encoded
/// "POST" + url + key=value pairs + secret.
std::string baidu_signature(std::string_view url,
                            const std::vector<std::pair<std::string, std::string>> &params,
                            std::string_view secret);

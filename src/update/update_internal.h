// What the files of the update subsystem share among themselves: the server
// settings, the HTTP jobs, the pure rules of update lists, versions, step
// reports and REST replies, the file helpers and the update pass. Nothing
// outside src/update (except its tests) includes this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_escape.h"

// ---- Servers -----------------------------------------------------------

/// Settings file of the maker's servers, in the working directory:
///   [firmware]  host=..  port=8006   (firmware-list and package server)
///   [rest]      host=..  port=8090   (REST server)
inline constexpr char kUpdateSettingsFile[] = "update.ini";

struct UpdateServers {
    std::string fw_host;
    int fw_port;
    std::string rest_host;
    int rest_port;
};

/// Reads the settings file at path; a missing file or key keeps the built-in default.
UpdateServers load_update_servers(const char *path);
/// The settings of kUpdateSettingsFile, read on first use.
const UpdateServers &update_servers();
/// "http://host:port/" of the REST server.
std::string rest_server_base();

// ---- Update lists, versions and step reports ----------------------------

/// Length of a version text: 6-character number, "_", 8-digit date.
inline constexpr std::size_t kVersionLen = 15;
/// Where the offered version starts in a name of a CMS list ("RIZIV_K_V" + version).
inline constexpr std::size_t kListVersionOffset = 9;
/// Where it starts in a cloud package name ("auto_update_" + version).
inline constexpr std::size_t kCloudVersionOffset = 12;

/// The names of a comma-separated list reply, empty items skipped.
std::vector<std::string_view> split_update_list(std::string_view reply);
/// The kVersionLen characters of name from offset, or "" when name is too short.
std::string offered_version(std::string_view name, std::size_t offset);
/// A stored version ("1.2.00-20200728-170602") as compared: cut to 15
/// characters, the 7th set to "_".
std::string comparable_version(std::string_view stored);
/// True when offered is a whole version and sorts after current (byte order).
bool version_is_newer(std::string_view current, std::string_view offered);

/// text for a URL query value: anything but letters, digits and "-._~" percent-encoded.
std::string url_escaped(std::string_view text);
/// Step 1 text; an empty offered gives the "no newer file" form.
std::string step1_text(const char *group_id, int sub_id, const char *tag, std::string_view current,
                       std::string_view offered);
/// Step 2 to 5 text with the serial number sn.
std::string step_sn_text(int step, const char *group_id, int sub_id, std::string_view sn);
/// Queues a step text for the CMS (code 0x1E, sub = step).
void report_update_step(int step, const std::string &text);

// ---- REST replies ---------------------------------------------------------

struct RestReply {
    bool parsed = false;
    bool success = false;
    bool has_data = false;
    bool has_action = false;
    std::string data;   ///< the member's text, whatever its JSON type
    std::string action;
};

/// Reads "success", "data" and "action" from a reply. A reply that is not a
/// JSON object gives parsed = false and nothing present.
RestReply parse_rest_reply(std::string_view body);

/// Certificate files that need a fresh copy.
enum PemNeed : unsigned { kNeedVoipKey = 1, kNeedVoipServices = 2, kNeedNtKey = 4, kNeedNtServices = 8 };

/// The checksum actions and download names of a brand (0 or 1; others count as 0).
const char *pem_checksum_action(int brand, bool notification);
const char *pem_download_name(int brand, PemNeed need);

/// Compares the checksums of a successful checksum reply with the stored
/// digests and prints the verdicts. Returns the PemNeed bits.
unsigned pem_needs_from_reply(const RestReply &reply, int brand);

/// The package name and version a cloud list reply offers. False when the
/// reply names nothing with a whole version.
bool cloud_list_offer(std::string_view reply, std::string &name, std::string &version);

// ---- HTTP transfers -------------------------------------------------------

enum class HttpOutcome { reply, connect_failed, closed };

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::closed;
    long status = 0;
    std::string error; ///< libcurl's text for a failure
};

/// GETs url and keeps at most max_bytes of the body in body; a longer reply
/// counts as closed. Bounded in time.
HttpResult http_get_text(const char *url, std::string &body, std::size_t max_bytes);
/// GETs url into path: the body goes to a temporary file in the same folder
/// that is renamed to path only when the whole body arrived. *received gets
/// the stored length.
HttpResult http_get_file(const char *url, const char *path, std::int32_t *received);

// ---- HTTP jobs ---------------------------------------------------------------

/// One REST query, owned by its thread from restful_client to its end.
struct RestfulJob {
    char url[256] = {};
    std::int32_t status = -1;
    std::string reply;
    std::int32_t done = 0;
    std::int32_t attempts = 0;
    std::atomic<std::uint8_t> state{0}; ///< 0 idle, 1 being started, 2 running
    std::int16_t start_delay_ms = 0;
};

/// One download, owned by its thread from http_client to its end.
struct HttpJob {
    std::int32_t received = 0;
    std::int32_t status = -1;
    std::int32_t kind = 0; ///< kHttpJobGzip or kHttpJobZip
    char url[256] = {};
    char download_path[128] = {};
    char target[128] = {}; ///< gzip: file to expand into; ZIP: folder
    char version[32] = {};
    std::int32_t done = 0;
    std::int32_t start_delay_s = 0;
    std::atomic<std::uint8_t> state{0};
};
inline constexpr int kHttpJobGzip = 1;
inline constexpr int kHttpJobZip = 2;

/// Starts the job on a thread of its own, which then owns it (job becomes
/// empty). Returns 0; -1 when the job is not idle or no thread can be started,
/// leaving the job with the caller.
int restful_client(std::unique_ptr<RestfulJob> &job);
int http_client(std::unique_ptr<HttpJob> &job);

/// After a reply to the cloud list query: compares versions and starts the
/// package download (steps 2 to 5 of the cloud auto-update).
void cloud_update_from_list(std::string_view reply);
/// After the package was unpacked: records its version and hands its install
/// script to the boot-time installer, then reboots.
void cloud_update_install(const char *version);

// ---- Files ---------------------------------------------------------------------

/// Where the certificate files of the push helper live (tests may point it elsewhere).
extern std::string pem_install_dir;

/// Guards the digest fields of the configuration record between the jobs
/// that compare them and the jobs that store new ones.
extern std::mutex pem_digest_mutex;

/// Which installed certificate file a target name stands for.
struct PemTarget {
    const char *match;
    const char *digest_key;
    const char *installed;
    const char *md5_error;
};
/// The first row of the table whose match is in target, or null.
const PemTarget *pem_target_for(std::string_view target);
/// Installs the expanded file src by its target name: digest, ".bak" copy,
/// rename into place. Returns 0 when installed, -1 when not.
int install_pem_file(const char *src);

/// Copies src to dst through "dst.tmp" in the same folder: written, flushed
/// to disk and renamed, so dst is either the old file or the whole new one.
/// drop_tail bytes at the end of src are left out. Returns the bytes copied;
/// kCopyNoSource when src cannot be read, kCopyNoTarget when the temporary
/// file cannot be made, kCopyFailed for any later failure (dst unchanged).
inline constexpr long long kCopyNoSource = -1, kCopyNoTarget = -2, kCopyFailed = -3;
long long install_copy(const char *src, const char *dst, std::size_t drop_tail);
/// Copies src without its last 32 bytes to dst. Returns the byte count, -1 on failure.
int cut_cp(const char *src, const char *dst);

/// Expands the ZIP archive into directory without changing the working
/// directory; entries whose path would leave directory are refused.
/// Returns 0 when every entry was written, else an error code.
int uncompress_zip_to_file(const char *password, const char *archive, const char *directory);

// ---- The CMS-driven update pass ------------------------------------------

inline constexpr int kUpdateIndexes = 3;
inline constexpr std::size_t kListBufferSize = 1024;

/// What a pass does to the world. The update thread uses the real one; tests
/// put their own in its place.
class UpdatePort {
public:
    virtual ~UpdatePort() = default;
    /// GETs the list of index into reply (at most kListBufferSize - 1 bytes). 0 or an error.
    virtual int fetch_list(int index, std::string &reply) = 0;
    /// Fetches the file name of index into its download path. 0 when it is whole.
    virtual int download(int index, const std::string &name) = 0;
    /// Checks trailer and CRC of the downloaded file. 0 when good.
    virtual int check_file(int index) = 0;
    /// Removes the downloaded file.
    virtual void discard_file(int index) = 0;
    /// Installs the checked file; offered is the version it carries.
    virtual void install(int index, const std::string &offered) = 0;
    virtual std::string current_version(int index) = 0;
    virtual void report(int step, const std::string &text) = 0;
    /// The serial number the CMS gave (empty while none), and clearing it.
    virtual std::string serial() = 0;
    virtual void clear_serial() = 0;
    /// Remembers the serial number of an installed index for step 5.
    virtual void remember_serial(int index, const std::string &sn) = 0;
    virtual void sleep_s(int seconds) = 0;
    /// Seconds to wait after the 4th failed download (per gateway).
    virtual int retry_delay_s() = 0;
    virtual void reboot() = 0;
    /// The gateway's identity in step reports (GroupID, SubID).
    virtual std::string group_id() = 0;
    virtual int sub_id() = 0;
};

/// Tag of an index in step reports and the "fwupdate" section.
const char *update_tag(int index);

/// The pass state of the update thread and its one step per 5-second round.
class UpdatePass {
public:
    explicit UpdatePass(UpdatePort &port) : port_(port) {}
    /// Runs the update step of one round; chkupdate is the CMS's request.
    void step(bool chkupdate);

    int index() const { return index_; }
    int list_failures() const { return list_fail_; }
    int download_failures() const { return dl_fail_; }
    int installs() const { return installs_; }

private:
    void fetch();
    void download();
    void next();

    void report_step1(const std::string &current, const std::string &offered);

    UpdatePort &port_;
    int index_ = 0;
    int list_fail_ = 0;
    int dl_fail_ = 0;
    int installs_ = 0;
    std::string name_;
    std::string offered_;
};

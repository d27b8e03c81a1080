// The REST job: one GET to the maker's servers on a thread of its own, acting
// on the reply. Used for the certificate checksum queries (changed files are
// fetched by download jobs) and the cloud firmware list (a newer package is
// fetched by a ZIP download job). A job without a reply starts itself again,
// three attempts in all; the starter never hears back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/create_dir.h"
#include "core/device_identity.h"
#include "update/job_start.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace {

// Replies are small JSON documents or name lists.
constexpr std::size_t kReplyMax = 64 * 1024;
// The firmware list reply is recognised by this path in the job's URL, because its body is a
// comma-separated name list and not a JSON envelope.
constexpr char kFirmwareListPath[] = "/Apps/Common/DMZ/FWList.ashx";

// Copies as much of src as fits in size - 1 bytes and then terminates it, so size must be at least
// 1; a longer URL or path is cut short instead of overrunning the fixed job field.
void copy_text(char *dst, std::size_t size, const std::string &src)
{
    const std::size_t n = std::min(size - 1, src.size());
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

struct PemDownload {
    PemNeed need;
    const char *file;
    int start_delay_s;
};
// Rows follow the PemNeed bits; key files start downloading after 2 s and service files after 10
// s.
constexpr PemDownload kPemDownloads[] = {
    {kNeedVoipKey, "voip_key.pem", 2},
    {kNeedVoipServices, "voip_services.pem", 10},
    {kNeedNtKey, "notification_key.pem", 2},
    {kNeedNtServices, "notification_services.pem", 10},
};

void start_pem_downloads(unsigned need)
{
    for (const auto &d : kPemDownloads) {
        if ((need & d.need) == 0)
            continue;
        auto job = std::make_unique<HttpJob>();
        job->status = -1;
        job->kind = kHttpJobGzip;
        copy_text(job->url, sizeof job->url,
                  rest_server_base() + pem_download_name(g_uConfig.Brand, d.need) + "?SerialNo=" + device_sn);
        copy_text(job->download_path, sizeof job->download_path, std::string("/tmp/") + d.file + ".gz");
        copy_text(job->target, sizeof job->target, std::string("/tmp/") + d.file);
        job->start_delay_s = d.start_delay_s;
        http_client(job);
    }
}

void run_rest_job(std::unique_ptr<RestfulJob> job, JobStartSignal &started)
{
    // The job is marked running before the starter is released; after raise the starter returns
    // and never touches the job, so from here on only this thread uses it.
    job->state = 2;
    started.raise();
    if (job->start_delay_ms > 0)
        usleep(static_cast<useconds_t>(job->start_delay_ms) * 1000);
    printf("Starting RESTful client against %s\n", job->url);
    const HttpResult r = http_get_text(job->url, job->reply, kReplyMax);
    if (r.outcome == HttpOutcome::connect_failed)
        printf("Error connecting to %s: %s\n", job->url, r.error.c_str());
    else if (r.outcome == HttpOutcome::closed)
        printf("Server closed connection\n");
    else
        job->status = 0;
    job->done = 1;
    // Stays 0 unless a checksum reply shows changed digests, so most outcomes start no download.
    unsigned need = 0;
    if (job->status == 0) {
        printf("====> %s\n", job->reply.c_str());
        const RestReply reply = parse_rest_reply(job->reply);
        printf("success:%d, action:%s\n", reply.success ? 1 : 0, reply.action.c_str());
        // A JSON envelope carrying both data and action is a checksum reply. Any other body is
        // read as the firmware list, but only when the URL names the list path and the body is not
        // empty.
        if (reply.has_data && reply.has_action)
            need = pem_needs_from_reply(reply, g_uConfig.Brand);
        else if (strstr(job->url, kFirmwareListPath) != nullptr && !job->reply.empty())
            cloud_update_from_list(job->reply);
    }
    // The state must be back at 0 before the retry below, because start_job_thread refuses any job
    // that is not idle.
    job->state = 0;
    printf("Exit RESTful client against %s\n", job->url);
    job->reply.clear();
    // Status is still -1 only when no reply arrived. After failed attempts 1 and 2 the job retries
    // after 2 s and then 4 s; the third failure returns, and that frees the job.
    if (job->status == -1) {
        if (++job->attempts >= 3)
            return;
        sleep(static_cast<unsigned>(2 * job->attempts));
        job->status = -1;
        job->done = 0;
        // On success a new thread owns the job. On failure the job comes back into this unique_ptr
        // and is freed when the function returns.
        restful_client(job);
        return;
    }
    // The job is freed before the downloads start; a zero need starts none.
    job.reset();
    start_pem_downloads(need);
}

// Each query gets its own job and thread; the result is restful_client's 0 or -1.
int start_rest_query(const std::string &url, std::int16_t delay_ms)
{
    auto job = std::make_unique<RestfulJob>();
    copy_text(job->url, sizeof job->url, url);
    job->status = -1;
    job->start_delay_ms = delay_ms;
    return restful_client(job);
}

} // namespace

int restful_client(std::unique_ptr<RestfulJob> &job)
{
    return start_job_thread("restful_client", job, run_rest_job);
}

void pem_checksum_query()
{
    // The two queries run on separate threads, and the 500 ms start delay of the second one spaces
    // them apart.
    const std::string base = rest_server_base() + "api/v1/";
    start_rest_query(base + pem_checksum_action(g_uConfig.Brand, false) + "?SerialNo=" + device_sn, 0);
    start_rest_query(base + pem_checksum_action(g_uConfig.Brand, true) + "?SerialNo=" + device_sn, 500);
}

int check_fwupdate(const char *prefix)
{
    const UpdateServers &s = update_servers();
    printf("=======> CloudCMS FWupdate\n");
    char url[256];
    // snprintf cuts the URL at 255 characters when host and prefix are long.
    snprintf(url, sizeof url, "http://%s:%d/Apps/Common/DMZ/FWList.ashx?nameStartsWith=%s&localFW=0",
             s.fw_host.c_str(), s.fw_port, prefix);
    printf("===> %s\n", url);
    return start_rest_query(url, 0);
}

void cloud_update_from_list(std::string_view reply)
{
    std::string name, version;
    if (!cloud_list_offer(reply, name, version)) {
        printf("auto_update list names no package\n");
        return;
    }
    char current[32] = {};
    read_auto_update_version(current);
    printf("====> Src Ver:%s , New Ver:%s\n", current, version.c_str());
    // The stored version is first put into comparable form; only an offered version that sorts
    // strictly after it goes on to a download.
    if (!version_is_newer(comparable_version(current), version)) {
        printf("auto_update not need update program\n");
        return;
    }
    printf("Update auto_update Fw program\n");
    // A relative path, so it lives under the working directory, in the same folder as the
    // ./Download/zip target of the job below.
    constexpr char kZipDir[] = "Download/zip";
    struct stat st {};
    if (stat(kZipDir, &st) != 0) {
        printf("Create dir : %s\n", kZipDir);
        if (CreateDir(kZipDir) != 0) {
            printf("canno make dir : %s\n", kZipDir);
            return;
        }
    }
    const UpdateServers &s = update_servers();
    auto job = std::make_unique<HttpJob>();
    job->status = -1;
    job->kind = kHttpJobZip;
    char url[256];
    // The package name comes from the server's reply, so it is percent-encoded before it goes into
    // the query.
    snprintf(url, sizeof url, "http://%s:%d/Apps/Common/DMZ/FWDownload.ashx?name=%s&localFW=0", s.fw_host.c_str(),
             s.fw_port, url_escaped(name).c_str());
    copy_text(job->url, sizeof job->url, url);
    copy_text(job->download_path, sizeof job->download_path, "./Download/auto_update.zip");
    copy_text(job->target, sizeof job->target, "./Download/zip");
    // The version travels with the job so that the install step after unpacking can record it.
    copy_text(job->version, sizeof job->version, version);
    http_client(job);
}

// The download job: one GET of a file on a thread of its own, then its
// post-processing: a gzip certificate file is expanded and installed by its
// target name, a ZIP package is unpacked and, for the cloud auto-update,
// handed to the boot-time installer. Only a whole body is ever kept.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/gzip_file.h"
#include "core/system_cmd.h"
#include "update/job_start.h"
#include "update/update_internal.h"

namespace {

// zlib reads a file without the gzip header as plain data; an error page from
// the server must not pass for an expanded certificate.
bool has_gzip_magic(const char *path)
{
    FILE *f = fopen(path, "rbe");
    if (f == nullptr)
        return false;
    unsigned char magic[2] = {};
    const bool ok = fread(magic, 1, 2, f) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    fclose(f);
    return ok;
}

void expand_certificate(const HttpJob &job)
{
    if (job.target[0] == '\0')
        return;
    if (!has_gzip_magic(job.download_path) || uncompress_gzip_to_file(job.download_path, job.target) != 0) {
        printf("uncompress_gzip file %s fail!\n", job.download_path);
        unlink(job.target);
        return;
    }
    printf("uncompress_gzip file %s OK!\n", job.download_path);
    install_pem_file(job.target);
}

void expand_package(const HttpJob &job)
{
    if (uncompress_zip_to_file(nullptr, job.download_path, job.target) != 0) {
        printf("uncompress_Zip file %s fail!\n", job.download_path);
        return;
    }
    printf("uncompress_Zip file %s OK!\n", job.download_path);
    if (strstr(job.url, "auto_update") != nullptr)
        cloud_update_install(job.version);
}

void run_download_job(std::unique_ptr<HttpJob> job, JobStartSignal &started)
{
    job->state = 2;
    started.raise();
    job->done = 0;
    if (job->start_delay_s > 0)
        sleep(static_cast<unsigned>(job->start_delay_s));
    printf("Starting http Download %s\n", job->url);
    const HttpResult r = http_get_file(job->url, job->download_path, &job->received);
    if (r.outcome == HttpOutcome::connect_failed) {
        printf("connect() failed: %s\n", r.error.c_str());
    } else {
        printf("connect() success![%s]\n", job->download_path);
        if (r.outcome == HttpOutcome::reply) {
            printf("===>Download OK!  file:%s len:%d\n", job->download_path, job->received);
            job->status = 0;
        } else {
            printf("Server closed connection\n");
        }
    }
    job->done = 1;
    job->state = 0;
    printf("Exit http Download %s\n", job->url);
    if (job->status != 0)
        return;
    if (job->kind == kHttpJobGzip)
        expand_certificate(*job);
    else if (job->kind == kHttpJobZip)
        expand_package(*job);
}

} // namespace

int http_client(std::unique_ptr<HttpJob> &job)
{
    return start_job_thread("http_client", job, run_download_job);
}

void cloud_update_install(const char *version)
{
    const std::string v(version);
    if (v.size() != kVersionLen)
        return;
    // The package keeps its install script in a folder named by the date
    // (YYMMDD). Without it there is nothing to install: the version is not
    // recorded, so the package is offered again, and the gateway stays up.
    const std::string script = "/var/iot/Download/zip/auto_update/" + v.substr(kVersionLen - 6) + "/auto_update.sh";
    if (install_copy(script.c_str(), "/var/update/auto_update.sh", 0) < 0) {
        printf("auto update script %s missing\n", script.c_str());
        return;
    }
    write_auto_update_version(v.c_str());
    printf("auto update proccess run .....\n");
    sleep(3);
    system_reboot();
}

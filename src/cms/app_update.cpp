// Application file update ordered by the CMS (code 94, CMS command thread):
// download to /tmp, check the update trailer, strip it and copy the payload to
// the destination the CMS named. The destination comes from the network, so
// the copy runs "cp" with an argument vector: no shell ever sees the path.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cms/device_cmd.h"
#include "core/child_process.h"
#include "core/http_get.h"
#include "core/unique_fd.h"
#include "core/update_trailer.h"

namespace {

constexpr const char *kDownload = "/tmp/updatefile.bin";
constexpr const char *kPayload = "/tmp/updatefile.bak";
constexpr std::size_t kBlock = 65536;

// Copies the file without its trailer. Returns false when a file cannot be opened.
bool copy_payload(const char *from, const char *to)
{
    UniqueFd in(open(from, O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        printf("Cannot Open Input %s file\n", from);
        return false;
    }
    UniqueFd out(open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) {
        printf("Cannot Open Output %s file\n", to);
        return false;
    }
    const off_t size = lseek(in.get(), 0, SEEK_END);
    off_t left = size > static_cast<off_t>(UPDATE_TRAILER_SIZE) ? size - static_cast<off_t>(UPDATE_TRAILER_SIZE) : 0;
    off_t at = 0;
    std::vector<char> block(kBlock);
    while (left > 0) {
        const std::size_t want = left < static_cast<off_t>(kBlock) ? static_cast<std::size_t>(left) : kBlock;
        const ssize_t n = pread(in.get(), block.data(), want, at);
        if (n <= 0 || write(out.get(), block.data(), static_cast<std::size_t>(n)) != n)
            return false;
        at += n;
        left -= n;
    }
    return true;
}

void run_cp(const char *from, const char *to)
{
    const char *const argv[] = {"cp", "--", from, to, nullptr};
    wait_program(spawn_program(argv));
}

} // namespace

void app_file_update(const char *text)
{
    const char *comma = strchr(text, ',');
    if (comma == nullptr)
        return;
    const std::string url(text, static_cast<std::size_t>(comma - text));
    const std::string dest(comma + 1);
    printf("form: %s download file to %s\n", url.c_str(), dest.c_str());
    unlink(kDownload);
    unlink(kPayload);
    if (get_httpserver_file(url.c_str(), kDownload, 100, 60) != 0)
        return;
    printf("download update file OK\n");
    if (check_crc32(kDownload, "VELTRONA_KRV330") != 0) {
        printf("CRC32 Check Fail!\n");
        return;
    }
    printf("CRC32 Check Pass!\n");
    if (!copy_payload(kDownload, kPayload))
        return;
    run_cp(kPayload, dest.c_str());
    printf("APP Update %s file ok!\n", dest.c_str());
}

// Unpacking a downloaded ZIP package into a folder. Runs on a download job's
// thread while other threads open the configuration file by its relative
// name, so the working directory is never changed: every entry is created
// relative to a descriptor of the target folder, one path level at a time,
// and an entry whose path would leave the folder (absolute, "..", a link, or
// through a link already there) is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "update/update_internal.h"

namespace {

constexpr std::size_t kNameMax = 512;
constexpr std::size_t kBlock = 16 * 1024;
// More than any package holds; an archive that expands beyond it is refused
// rather than filling the board's storage.
constexpr unsigned long long kMaxTotalBytes = 512ULL * 1024 * 1024;
constexpr int kRefused = -100;

struct UnzCloser {
    void operator()(void *uf) const { unzClose(uf); }
};

// Splits an entry name into its path levels; false when it must not be written.
bool entry_levels(std::string_view name, std::vector<std::string> &levels)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view level = name.substr(0, slash);
        if (level == "..")
            return false;
        if (!level.empty() && level != ".")
            levels.emplace_back(level);
        if (slash == std::string_view::npos)
            break;
        name.remove_prefix(slash + 1);
    }
    return !levels.empty();
}

// Opens (creating where missing) the folders levels[0..count) below base.
UniqueFd open_folders(int base, const std::vector<std::string> &levels, std::size_t count, bool print)
{
    UniqueFd dir(dup(base));
    for (std::size_t i = 0; i < count && dir.valid(); ++i) {
        if (mkdirat(dir.get(), levels[i].c_str(), 0775) == 0 && print)
            printf("creating directory: %s\n", levels[i].c_str());
        dir = UniqueFd(openat(dir.get(), levels[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return dir;
}

bool is_link_entry(const unz_file_info64 &info)
{
    const bool unix_host = (info.version >> 8) == 3;
    return unix_host && S_ISLNK(static_cast<mode_t>(info.external_fa >> 16));
}

mode_t entry_mode(const unz_file_info64 &info)
{
    const bool unix_host = (info.version >> 8) == 3;
    const mode_t m = static_cast<mode_t>(info.external_fa >> 16) & 0777;
    return unix_host && m != 0 ? m : 0666;
}

void set_entry_time(int fd, const unz_file_info64 &info)
{
    struct tm t {};
    t.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
    t.tm_min = static_cast<int>(info.tmu_date.tm_min);
    t.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
    t.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
    t.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
    t.tm_year = static_cast<int>(info.tmu_date.tm_year) > 1900 ? static_cast<int>(info.tmu_date.tm_year) - 1900
                                                                 : static_cast<int>(info.tmu_date.tm_year);
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    if (when == static_cast<time_t>(-1))
        return;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    futimens(fd, times);
}

int extract_entry(unzFile uf, int base, const char *password, unsigned long long &total)
{
    unz_file_info64 info{};
    std::array<char, kNameMax + 1> name{};
    int err = unzGetCurrentFileInfo64(uf, &info, name.data(), kNameMax, nullptr, 0, nullptr, 0);
    if (err != UNZ_OK) {
        printf("error %d with zipfile in unzGetCurrentFileInfo\n", err);
        return err;
    }
    std::vector<std::string> levels;
    if (info.size_filename > kNameMax || is_link_entry(info) || !entry_levels(name.data(), levels)) {
        printf("refusing entry %s: it would leave the target folder\n", name.data());
        return kRefused;
    }
    const bool is_dir = name[strlen(name.data()) - 1] == '/';
    if (is_dir) {
        UniqueFd d = open_folders(base, levels, levels.size(), true);
        if (!d.valid()) {
            printf("error opening %s\n", name.data());
            return kRefused;
        }
        return UNZ_OK;
    }
    UniqueFd dir = open_folders(base, levels, levels.size() - 1, true);
    if (!dir.valid()) {
        printf("error opening %s\n", name.data());
        return kRefused;
    }
    const char *leaf = levels.back().c_str();
    err = unzOpenCurrentFilePassword(uf, password);
    if (err != UNZ_OK) {
        printf("error %d with zipfile in unzOpenCurrentFilePassword\n", err);
        return err;
    }
    struct stat st {};
    if (fstatat(dir.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        printf("The file %s exists. Overwrite ? [y]es, [n]o, [A]ll: A\n", name.data());
        // Never write through a link or into a folder that sits where the file goes.
        if (!S_ISREG(st.st_mode) && unlinkat(dir.get(), leaf, 0) != 0) {
            printf("error opening %s\n", name.data());
            unzCloseCurrentFile(uf);
            return kRefused;
        }
    }
    UniqueFd out(openat(dir.get(), leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, entry_mode(info)));
    if (!out.valid()) {
        printf("error opening %s\n", name.data());
        unzCloseCurrentFile(uf);
        return kRefused;
    }
    printf(" extracting: %s\n", name.data());
    std::array<char, kBlock> block;
    for (;;) {
        const int n = unzReadCurrentFile(uf, block.data(), static_cast<unsigned>(block.size()));
        if (n < 0) {
            printf("error %d with zipfile in unzReadCurrentFile\n", n);
            unzCloseCurrentFile(uf);
            return n;
        }
        if (n == 0)
            break;
        total += static_cast<unsigned>(n);
        if (total > kMaxTotalBytes || write(out.get(), block.data(), static_cast<std::size_t>(n)) != n) {
            printf("error in writing extracted file\n");
            unzCloseCurrentFile(uf);
            return UNZ_ERRNO;
        }
    }
    set_entry_time(out.get(), info);
    err = unzCloseCurrentFile(uf);
    if (err != UNZ_OK) {
        // A CRC mismatch shows only here: the file is not what the archive holds.
        printf("error %d with zipfile in unzCloseCurrentFile\n", err);
        return err;
    }
    return UNZ_OK;
}

} // namespace

int uncompress_zip_to_file(const char *password, const char *archive, const char *directory)
{
    if (archive == nullptr || directory == nullptr)
        return -1;
    if (mkdir(directory, 0700) != 0 && errno != EEXIST)
        return -1;
    UniqueFd base(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid())
        return -1;
    const std::string with_zip = std::string(archive) + ".zip";
    std::unique_ptr<void, UnzCloser> uf(unzOpen64(archive));
    if (!uf)
        uf.reset(unzOpen64(with_zip.c_str()));
    if (!uf) {
        printf("Cannot open %s or %s.zip\n", archive, archive);
        return -1;
    }
    printf("%s opened\n", archive);
    unz_global_info64 gi{};
    int err = unzGetGlobalInfo64(uf.get(), &gi);
    if (err != UNZ_OK)
        return err;
    unsigned long long total = 0;
    for (ZPOS64_T i = 0; i < gi.number_entry; ++i) {
        err = extract_entry(uf.get(), base.get(), password, total);
        if (err != UNZ_OK)
            return err;
        if (i + 1 < gi.number_entry) {
            err = unzGoToNextFile(uf.get());
            if (err != UNZ_OK)
                return err;
        }
    }
    return 0;
}

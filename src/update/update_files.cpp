// Putting update files into place. Whatever is installed is first written
// under a temporary name in the target's folder, flushed to disk and then
// renamed, so that a power cut or a failed copy leaves either the old file or
// the whole new one at the install path, never a piece.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "core/unique_fd.h"
#include "core/update_trailer.h"
#include "update/update_internal.h"

namespace {

constexpr std::size_t kBlock = 64 * 1024;

bool write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void sync_folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.valid())
        fsync(d.get());
}

} // namespace

long long install_copy(const char *src, const char *dst, std::size_t drop_tail)
{
    UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in.valid() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return kCopyNoSource;
    const std::string tmp = std::string(dst) + ".tmp";
    unlink(tmp.c_str());
    UniqueFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (!out.valid())
        return kCopyNoTarget;
    const long long want = st.st_size > static_cast<off_t>(drop_tail) ? st.st_size - static_cast<off_t>(drop_tail) : 0;
    std::array<char, kBlock> block;
    long long done = 0;
    bool ok = true;
    while (ok && done < want) {
        const std::size_t n = static_cast<std::size_t>(std::min<long long>(want - done, kBlock));
        const ssize_t r = read(in.get(), block.data(), n);
        if (r <= 0)
            ok = false;
        else if (!write_all(out.get(), block.data(), static_cast<std::size_t>(r)))
            ok = false;
        else
            done += r;
    }
    ok = ok && fsync(out.get()) == 0;
    const int fd = out.release();
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), dst) != 0) {
        unlink(tmp.c_str());
        return kCopyFailed;
    }
    sync_folder_of(dst);
    return done;
}

int cut_cp(const char *src, const char *dst)
{
    const long long n = install_copy(src, dst, UPDATE_TRAILER_SIZE);
    if (n == kCopyNoSource) {
        printf("Cannot Open src %s file\n", src);
        return -1;
    }
    if (n == kCopyNoTarget) {
        printf("Cannot Open dest %s file\n", dst);
        return -1;
    }
    if (n < 0)
        return -1;
    printf("cut cp file len:%d\n", static_cast<int>(n));
    return static_cast<int>(n);
}

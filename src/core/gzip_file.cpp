// Gzip unpacking for the update thread and the download jobs.
#include "core/gzip_file.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <zlib.h>

namespace {

struct GzCloser {
    void operator()(gzFile_s *f) const { gzclose(f); }
};
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

constexpr unsigned kBlock = 16 * 1024;

} // namespace

int uncompress_gzip_to_file(const char *gzpath, const char *path)
{
    if (gzpath == nullptr || path == nullptr)
        return -1;
    std::unique_ptr<gzFile_s, GzCloser> in(gzopen(gzpath, "rbe"));
    if (!in) {
        printf("gzopen file %s error\n", gzpath);
        return -1;
    }
    std::unique_ptr<FILE, FileCloser> out(fopen(path, "wbe"));
    if (!out) {
        printf("%s: can not open %s!\n", "uncompress_gzip_to_file", path);
        return -1;
    }
    std::unique_ptr<char, FreeDeleter> block(static_cast<char *>(malloc(kBlock)));
    if (!block) {
        printf("%s: no enough memory!\n", "uncompress_gzip_to_file");
        return -1;
    }
    long total = 0;
    for (;;) {
        int n = gzread(in.get(), block.get(), kBlock);
        if (n < 0)
            return -1;
        if (n == 0) {
            // zlib reports a cut-off archive only here; such a file is not a whole package.
            int err = Z_OK;
            gzerror(in.get(), &err);
            if (err != Z_OK)
                return -1;
            break;
        }
        if (fwrite(block.get(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n))
            return -1;
        total += n;
    }
    if (fclose(out.release()) != 0)
        return -1;
    printf("uncompress file %s len:%d\n", path, static_cast<int>(total));
    return 0;
}

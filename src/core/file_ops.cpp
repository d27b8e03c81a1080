// File helpers: copy, delete and rename with the daemon's progress lines. Called from any thread.
#include "core/file_ops.h"

#include <cstdio>
#include <memory>

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

} // namespace

int copy_file(const char *src, const char *dst)
{
    File in(fopen(src, "rbe"), fclose);
    if (!in) {
        printf("\nCannot open file %s \n", src);
        return -1;
    }
    FILE *raw_out = fopen(dst, "wbe");
    if (raw_out == nullptr) {
        printf("\nCannot open file %s \n", dst);
        return -1;
    }
    char block[4096];
    bool ok = true;
    size_t got;
    while (ok && (got = fread(block, 1, sizeof block, in.get())) > 0)
        ok = fwrite(block, 1, got, raw_out) == got;
    ok = ok && !ferror(in.get());
    // A full disk often shows only when the buffered tail is written out.
    ok = fclose(raw_out) == 0 && ok;
    if (!ok)
        return -1;
    printf("\nContents copied from %s to %s\n", src, dst);
    return 0;
}

int delete_file(const char *path)
{
    if (remove(path) == 0) {
        printf("\nDeleted file %s successfully\n", path);
        return 0;
    }
    printf("\nUnable to delete the %s file\n", path);
    return -1;
}

int rename_file(const char *from, const char *to)
{
    int rc = rename(from, to);
    if (rc == 0)
        printf("\nFile renamed from %s to %s successfully\n", from, to);
    else
        printf("\nError: unable to rename the file\n");
    return rc;
}

// Directory creation for the update thread and the download jobs.
#include "core/create_dir.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

int CreateDir(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    std::string p(path);
    if (p.back() != '/')
        p += '/';
    // Create each level in turn; the first character is skipped so "/" itself is never made.
    for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        std::string level = p.substr(0, slash);
        if (mkdir(level.c_str(), 0755) == 0)
            continue;
        struct stat st {};
        if (errno == EEXIST && stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        printf("mkdir   error\n");
        return -1;
    }
    return 0;
}

// Pid file of the daemon, written once at the end of start-up and never removed.
#include "core/pidfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void pidfile_write(const char *path)
{
    FILE *f = fopen(path, "we");
    if (f == nullptr) {
        fprintf(stderr, "failed to open pid file:%s:%s\n", path, strerror(errno));
        abort();
    }
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclose(f);
}

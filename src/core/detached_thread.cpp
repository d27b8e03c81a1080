#include "core/detached_thread.h"

#include <cstdio>
#include <system_error>
#include <thread>

int start_detached_thread(const char *name, std::function<void()> fn)
{
    try {
        std::thread(std::move(fn)).detach();
        return 0;
    } catch (const std::system_error &) {
        fprintf(stderr, "error in create Thread %s!!\n", name);
        return -1;
    }
}

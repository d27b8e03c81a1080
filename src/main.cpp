// HUB_core: the resident daemon of the home gateway. Brings the subsystems up
// in order, then leaves the main thread to the debug console.
#include <cstdio>

#include "core/console.h"

int main()
{
    // Standard output is usually a pipe or a log file: keep it line-buffered
    // so that lines from all threads come out whole and in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    show_program_ver();
    console_loop();
}

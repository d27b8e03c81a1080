// Shell commands, reboot and clock setting. Called from the CMS command threads,
// the push workers and the update thread; run_program blocks its caller until
// the command's output ends.
#include "core/system_cmd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/child_process.h"
#include "core/unique_fd.h"

std::atomic<uint8_t> watchdog_flg{0};

int run_program(int print_flag, const char *command, const char *expect)
{
    if (command == nullptr)
        return 0;
    ShellOutput pipe(command);
    if (!pipe)
        return 0;
    const bool matching = expect != nullptr && expect[0] != '\0';
    // GCM answers with a failure count; anything else we wait for is a JPush reply.
    const bool gcm = matching && strstr(expect, ",\"failure\":0,") != nullptr;
    int success = 0;
    std::array<char, 1280> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), pipe.get()) != nullptr) {
        printf("fgets : %s\n", line.data());
        if (matching && strstr(line.data(), expect) != nullptr) {
            printf(gcm ? "GCM message push ok\n" : "jpush message push ok\n");
            success = 1;
        }
    }
    printf("\n");
    if (print_flag)
        printf(" run %s program...\n", command);
    return success;
}

int run_command(const char *const argv[], const char *input_path)
{
    UniqueFd input;
    if (input_path != nullptr) {
        input.reset(open(input_path, O_RDONLY | O_CLOEXEC));
        if (!input.valid())
            return -1;
    }
    ChildStreams streams;
    streams.in = input.get();
    const int status = wait_program(spawn_program(argv, streams));
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void system_reboot()
{
    watchdog_flg = 1;
    sleep(1);
    run_program(1, "/sbin/reboot", nullptr);
}

namespace {

// Decimal value of width characters at text[pos]; stops at the first non-digit.
int field(const char *text, size_t pos, size_t width)
{
    int v = 0;
    for (size_t i = pos; i < pos + width && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10 + (text[i] - '0');
    return v;
}

} // namespace

bool local_time_text_to_calendar(const char *text, time_t *out)
{
    // "YYYY-MM-DD hh:mm:ss": the last field ends at offset 19.
    if (text == nullptr || out == nullptr || strnlen(text, 19) < 19)
        return false;
    tm t{};
    t.tm_year = field(text, 0, 4) - 1900;
    t.tm_mon = field(text, 5, 2) - 1;
    t.tm_mday = field(text, 8, 2);
    t.tm_hour = field(text, 11, 2);
    t.tm_min = field(text, 14, 2);
    t.tm_sec = field(text, 17, 2);
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    if (when == static_cast<time_t>(-1))
        return false;
    *out = when;
    return true;
}

int set_time(const char *text)
{
    time_t when = 0;
    if (local_time_text_to_calendar(text, &when)) {
        timespec ts{when, 0};
        clock_settime(CLOCK_REALTIME, &ts);
    }
    return 1;
}

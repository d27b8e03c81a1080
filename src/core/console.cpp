// Banner and debug console: the main thread ends up here and turns single key
// presses into test commands (the keys come from the layers above).
#include "core/console.h"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "core/version.h"

std::atomic<unsigned char> watch_dog_update_tm{0};

void show_program_ver()
{
    printf("\n===================================");
    printf("\n||          HUB_core             ||");
    printf("\n|| ver : %s  ||", HUBC_FULL_VERSION);
    printf("\n===================================\n");
}

namespace {

// Restores the terminal settings it saved, whatever way the read ends.
class RawTerminal {
public:
    RawTerminal()
    {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal()
    {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    bool active() const { return active_; }

private:
    termios saved_{};
    bool active_ = false;
};

} // namespace

int getch()
{
    RawTerminal term;
    if (!term.active())
        return EOF;
    unsigned char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n != 1)
        return EOF;
    return c;
}

namespace {

std::span<const ConsoleKey> installed_keys;

} // namespace

void console_set_keys(std::span<const ConsoleKey> keys)
{
    installed_keys = keys;
}

void console_key(int key)
{
    const int upper = key & ~0x20;
    if (upper == 'U') {
        watch_dog_update_tm = 3;
        return;
    }
    for (const ConsoleKey &k : installed_keys) {
        if (k.key == upper) {
            k.action();
            return;
        }
    }
}

void console_loop()
{
    for (;;) {
        const int key = getch();
        if (key != EOF && (key & 0xff) != 0)
            console_key(key);
        sleep(1);
    }
}

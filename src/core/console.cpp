// Banner and debug console: the main thread ends up here and turns single key
// presses into test commands for the CMS command queue.
#include "core/console.h"

#include <cstdio>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#include "cms/cmd_queue.h"
#include "core/version.h"
#include "sip/vdp_device_lookup.h"

volatile unsigned char watch_dog_update_tm = 0;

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

// Free test data for the commands the console injects.
constexpr std::string_view kTestAlarm = R"({"ID":"A1001001","N":1})";
constexpr std::string_view kTestDevice =
    R"({"ID":"A1001001_3_250_1","IP":"10.10.0.30","Code":"3","SubCode":"250","NickName":"Door"})";
constexpr std::string_view kTestPhoneAccount = R"({"ID":"A1001001_1","SN":"TESTPHONE0001","FCM":""})";
constexpr std::string_view kTestDeviceId = R"({"ID": "aaa_bbb_cc2"})";
constexpr std::string_view kAlarmCount =
    "Select COUNT(Ident) From system_device_alarm_log WHERE Ident IS NOT NULL";
constexpr std::string_view kAlarmList = "Select Ident,Code,SubCode,ID,SubID,AlarmNo,AlarmDateTime From "
                                        "system_device_alarm_log ORDER BY Ident DESC LIMIT 10";

} // namespace

void console_key(int key)
{
    switch (key & ~0x20) {
    case 'C':
        printf("Get alarmEvent [%d]\n", 20);
        queue_cms_text(0x3E, 1, kTestAlarm);
        break;
    case 'F':
        queue_cms_cmd(0x0E, 1, 1);
        break;
    case 'M':
        queue_cms_text(0x31, 0, kTestDevice);
        break;
    case 'N':
        queue_cms_text(0x32, 0, kTestDeviceId);
        break;
    case 'P':
        queue_cms_cmd(0x29, 0, 1);
        break;
    case 'Q':
        queue_cms_text(0x2A, 0, kTestPhoneAccount);
        queue_cms_cmd(0x28, 0, 1);
        queue_cms_text(0x2C, 0, kAlarmCount);
        queue_cms_text(0x2C, 0, kAlarmList);
        break;
    case 'R':
        queue_cms_text(0x2A, 0, kTestPhoneAccount);
        break;
    case 'S':
        queue_cms_cmd(0x28, 0, 1);
        break;
    case 'U':
        watch_dog_update_tm = 3;
        break;
    case 'K': {
        char ip[16] = {};
        find_vdp_device_ip("A1001001_3_250_1", ip);
        break;
    }
    default:
        // L and O drive the CMS client and the certificate checks; they are
        // handled once those are running.
        break;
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

// Console keys: each test key queues exactly its command records, in either case.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cms/cmd_queue.h"
#include "cms/console_keys.h"
#include "core/console.h"

namespace {

// One drained record: the length from its first two bytes, its code, its sub byte (or -1 when the
// length is 0) and its text.
struct Popped {
    int code;
    int len;
    int sub;
    std::string text;
    bool operator==(const Popped &) const = default;
};

std::vector<Popped> drain()
{
    std::vector<Popped> out;
    std::array<unsigned char, CMD_RECORD_MAX> rec{};
    // Pops until the queue is empty.
    while (pop_CmdQ(rec.data())) {
        // The length is stored big-endian in the first two bytes.
        const int len = (rec[0] << 8) | rec[1];
        Popped p{rec[2], len, len >= 1 ? rec[3] : -1, {}};
        // A length of at least 2 means text follows the sub byte, read up to its terminator from
        // byte 4.
        if (len >= 2)
            p.text.assign(reinterpret_cast<const char *>(&rec[4]));
        out.push_back(p);
    }
    return out;
}

} // namespace

TEST(Console, KeysQueueTheirRecords)
{
    // Installs the command key table, then initialises the queue and drains it so only records
    // from these keys are counted.
    console_set_keys(cms_console_keys());
    cmd_queue_init();
    drain();
    const std::string count = "Select COUNT(Ident) From system_device_alarm_log WHERE Ident IS NOT NULL";
    const std::string list = "Select Ident,Code,SubCode,ID,SubID,AlarmNo,AlarmDateTime From "
                             "system_device_alarm_log ORDER BY Ident DESC LIMIT 10";
    // Upper and lower case queue the same record.
    for (int key : {'f', 'F'}) {
        console_key(key);
        EXPECT_EQ(drain(), (std::vector<Popped>{{0x0E, 1, 1, ""}})) << char(key);
    }
    console_key('c');
    auto c = drain();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 0x3E);
    EXPECT_EQ(c[0].sub, 1);
    EXPECT_EQ(c[0].len, 25);
    EXPECT_EQ(c[0].text.size(), 23u);

    console_key('n');
    // The length counts the sub byte and the terminator: the 21-character text gives 23.
    EXPECT_EQ(drain(), (std::vector<Popped>{{0x32, 23, 0, "{\"ID\": \"aaa_bbb_cc2\"}"}}));
    console_key('p');
    EXPECT_EQ(drain(), (std::vector<Popped>{{0x29, 1, 0, ""}}));
    console_key('s');
    EXPECT_EQ(drain(), (std::vector<Popped>{{0x28, 1, 0, ""}}));

    // 'q' queues four records: one 0x2A, then 0x28, then the count and list queries as 0x2C.
    console_key('q');
    auto q = drain();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].code, 0x2A);
    EXPECT_EQ(q[1], (Popped{0x28, 1, 0, ""}));
    EXPECT_EQ(q[2], (Popped{0x2C, int(count.size()) + 2, 0, count}));
    EXPECT_EQ(q[3], (Popped{0x2C, int(list.size()) + 2, 0, list}));
    console_key('r');
    auto r = drain();
    ASSERT_EQ(r.size(), 1u);
    // 'r' queues only the first of those records.
    EXPECT_EQ(r[0], q[0]);
    console_key('m');
    auto m = drain();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].code, 0x31);
    EXPECT_EQ(m[0].len, int(m[0].text.size()) + 2);

    // Unmapped keys queue nothing.
    for (int key : {'x', '1', ' ', 'z'}) {
        console_key(key);
        EXPECT_TRUE(drain().empty()) << char(key);
    }
    // 'u' only sets watch_dog_update_tm to 3 and queues no record.
    watch_dog_update_tm = 20;
    console_key('u');
    EXPECT_EQ(watch_dog_update_tm, 3);
    EXPECT_TRUE(drain().empty());
}

// The IoT manager and I/O-process links: reading the queue texts, where a
// frame ends in the TCP stream, the SQL the logs become, the answers on the
// connection and the LAN command ring.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cms/cmd_queue.h"
#include "cms/cms_internal.h"
#include "cms/iotm_frames.h"
#include "cms/iotm_link.h"
#include "cms/iotm_statements.h"
#include "cms/queue_text.h"
#include "core/config.h"
#include "core/unique_fd.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

void collect(void *ctx, std::string_view key, std::string_view value)
{
    static_cast<Members *>(ctx)->emplace_back(key, value);
}

std::string frame(std::int32_t command, std::string_view name, std::string_view payload = {})
{
    std::string f(IOTM_HEADER_SIZE, '\0');
    const auto u = static_cast<std::uint32_t>(command);
    for (int i = 0; i < 4; ++i)
        f[static_cast<std::size_t>(i)] = static_cast<char>(u >> (8 * i));
    std::memcpy(f.data() + 4, name.data(), std::min<std::size_t>(name.size(), IOTM_NAME_SIZE));
    f.append(payload);
    return f;
}

long length_of(const std::string &bytes)
{
    return iotm_frame_length(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

std::vector<std::string> drain_records()
{
    std::vector<std::string> texts;
    std::array<unsigned char, CMD_RECORD_MAX + 1> rec{};
    while (pop_CmdQ(rec.data()) == 1) {
        const int len = (rec[0] << 8) | rec[1];
        texts.emplace_back(std::to_string(rec[2]) + ":" +
                           (len >= 2 ? std::string(reinterpret_cast<const char *>(rec.data() + 4)) : ""));
    }
    return texts;
}

} // namespace

TEST(QueueText, MembersOfTheObjectOnly)
{
    Members m;
    const char text[] = R"({"success":true,"name":"r1ver","inner":{"name":"x","stat":"y"},"list":[1,"stat"],"stat":"v1"})";
    EXPECT_EQ(queue_text_walk(text, sizeof text, collect, &m), 5);
    const Members expected = {{"success", "true"},
                              {"name", "r1ver"},
                              {"inner", R"({"name":"x","stat":"y"})"},
                              {"list", R"([1,"stat"])"},
                              {"stat", "v1"}};
    EXPECT_EQ(m, expected);
}

TEST(QueueText, BadTextsAreRefused)
{
    std::string many = "{";
    for (int i = 0; i < 70; ++i)
        many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    many += "}";
    const std::string cases[] = {"not json", "[1,2]", "\"text\"", "", "{\"a\":", many};
    for (const auto &t : cases) {
        Members m;
        EXPECT_EQ(queue_text_walk(t.c_str(), t.size() + 1, collect, &m), -1) << t;
        EXPECT_TRUE(m.empty()) << t;
    }
}

TEST(QueueText, TextWithoutTerminatorEndsWithItsField)
{
    // The field is full and unterminated; the byte after it must not count.
    const std::string field = R"({"name":"hwver","stat":"ABC"})";
    std::string storage = field + "X\"}";
    Members m;
    EXPECT_EQ(queue_text_walk(storage.data(), field.size(), collect, &m), 2);
    EXPECT_EQ(m.back(), std::make_pair(std::string("stat"), std::string("ABC")));
    m.clear();
    EXPECT_EQ(queue_text_walk(storage.data(), field.size() - 1, collect, &m), -1);
}

TEST(IoProcess, AnswersAndHardwareUidRule)
{
    IoAnswer a{};
    EXPECT_EQ(io_answer_read(R"({"success":"true","name":"tutkuid","stat":"ABCD","other":1})", 260, &a), 4);
    EXPECT_STREQ(a.success, "true");
    EXPECT_STREQ(a.name, "tutkuid");
    EXPECT_STREQ(a.stat, "ABCD");

    const struct {
        const char *uid;
        const char *configured;
        bool adopt;
    } cases[] = {
        {"ABCDEFGHIJKLMNOP111A", "HUBSIM00000000000001", true},
        {"ABCDEFGHIJKLMNOP111A", "ABCDEFGHIJKLMNOP111A", false}, // already in use
        {"ABCDEFGHIJKLMNOP111B", "HUBSIM00000000000001", false},
        {"ABCDEFGHIJKLMNOP112A", "", false},
        {"ABCDEFGHIJKLMNOP111", "", false}, // too short to carry the mark
        {"", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tutkuid_is_hardware_uid(c.uid, c.configured), c.adopt) << c.uid;
}

TEST(IoProcess, AnswerThatIsNotASuccessChangesNothing)
{
    snprintf(r1ver_info, sizeof r1ver_info, "%s", "before");
    const char *texts[] = {
        R"({"success":false,"name":"r1ver","stat":"after"})",
        R"({"success":"false","name":"r1ver","stat":"after"})",
        R"({"name":"r1ver","stat":"after"})",
        R"({"success":"truex","name":"r1ver","stat":"after"})",
        "{\"success\":\"true\",\"name\":\"r1ver\",\"stat\":\"after\"",
    };
    for (const char *t : texts)
        io_process_answer(t, strlen(t));
    EXPECT_STREQ(r1ver_info, "before");
    const std::string ok = R"({"success":"true","name":"r1ver","stat":")" + std::string(40, 'v') + "\"}";
    io_process_answer(ok.c_str(), ok.size());
    EXPECT_EQ(std::string(r1ver_info), std::string(31, 'v')); // 31 characters kept
}

TEST(IotmFrames, WhereAFrameEnds)
{
    const std::string query = frame(REQ_QUERY, "300000GW42_1");
    const std::string send_json = frame(REQ_SEND, "", R"({"a":"}{","b":[{"c":"\"}"}]})");
    const std::string log01 = frame(REQ_LOG, "01", "A\nB\nC\nD\n");
    const struct {
        std::string bytes;
        long length;
    } cases[] = {
        {query.substr(0, 27), IOTM_FRAME_PARTIAL},
        {query, 28},
        {query + query, 28},
        {frame(REQ_BLOCK_SIZE, "x") + "trailing", 28},
        {send_json, static_cast<long>(send_json.size())},
        {send_json + query, static_cast<long>(send_json.size())},
        {send_json.substr(0, send_json.size() - 1), IOTM_FRAME_PARTIAL},
        {frame(REQ_SEND, ""), IOTM_FRAME_PARTIAL},
        {frame(REQ_SEND, "", "  [1]") + "x", 33},
        {frame(REQ_SEND, "", "raw bytes"), 37},
        {log01, static_cast<long>(log01.size())},
        {log01 + query, static_cast<long>(log01.size())},
        {frame(REQ_LOG, "01", "A\nB\nC\n"), IOTM_FRAME_PARTIAL},
        {frame(REQ_LOG, "00", "A\nB\n"), 32},
        {frame(REQ_LOG, "02", "A\n"), 30},
        {frame(7, "") + "whatever", 36},
        {frame(REQ_SEND, "", "{" + std::string(5000, 'x')), IOTM_FRAME_OVERSIZED},
        {frame(REQ_LOG, "01", std::string(5000, 'x')), IOTM_FRAME_OVERSIZED},
        {frame(REQ_SEND, "", std::string(5000, 'x')), static_cast<long>(IOTM_FRAME_MAX)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(length_of(c.bytes), c.length) << c.bytes.size() << " bytes: " << c.bytes.substr(28, 40);
}

TEST(IotmFrames, NameWithoutTerminator)
{
    const std::string f = frame(REQ_QUERY, std::string(24, 'N'));
    char name[IOTM_NAME_SIZE + 1];
    iotm_frame_name(reinterpret_cast<const unsigned char *>(f.data()), name);
    EXPECT_EQ(std::string(name), std::string(24, 'N'));
}

TEST(IotmStatements, LogsBecomeQuotedStatements)
{
    EXPECT_EQ(iotm_log_statement("01", "A\nB\nC\nD\n"),
              "insert into system_device_lock_log(CellPhoneID,LockType,LockAction,LockName) values('A', 'B', 'D', "
              "'C')");
    EXPECT_EQ(iotm_log_statement("00", "GW42_1\nGood night\nextra"),
              "insert into system_device_ehome_log(CellPhoneID,SceneName) values('GW42_1','Good night')");
    EXPECT_EQ(iotm_log_statement("00", "it's\n'); drop table x; --\n"),
              "insert into system_device_ehome_log(CellPhoneID,SceneName) values('it''s','''); drop table x; --')");
    EXPECT_EQ(iotm_log_statement("01", "A\nB\nC\nD"), "");
    EXPECT_EQ(iotm_log_statement("00", "A\n"), "");
    EXPECT_EQ(iotm_log_statement("03", "A\nB\nC\nD\n"), "");

    IotmDeviceLog rec{};
    snprintf(rec.CellPhoneID, sizeof rec.CellPhoneID, "GW42_1");
    snprintf(rec.Name, sizeof rec.Name, "Bob's lamp");
    EXPECT_EQ(iotm_device_log_statement(rec), "insert into iot_device_log (CellPhoneID,Type,Attr,Action,Name,SN) "
                                              "values('GW42_1','','','','Bob''s lamp','')");
}

// The IoT manager's connection, played through a pair of buffered events:
// bytes written on one end are read by iotm_cmd_read on the other.
class IotmConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        cmd_queue_init();
        drain_records();
        g_uConfig.P2PPacketSize = 1384;
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        ASSERT_EQ(bufferevent_pair_new(base_, 0, pair_), 0);
        bufferevent_enable(pair_[0], EV_READ | EV_WRITE);
        bufferevent_enable(pair_[1], EV_READ | EV_WRITE);
    }
    void TearDown() override
    {
        bufferevent_free(pair_[0]);
        bufferevent_free(pair_[1]);
        event_base_free(base_);
        drain_records();
    }
    // The IoT manager writes; the gateway handles what has arrived.
    void manager_writes(const std::string &bytes)
    {
        bufferevent_write(pair_[0], bytes.data(), bytes.size());
        event_base_loop(base_, EVLOOP_NONBLOCK);
        iotm_cmd_read(pair_[1]);
        event_base_loop(base_, EVLOOP_NONBLOCK);
    }
    std::string answers()
    {
        evbuffer *in = bufferevent_get_input(pair_[0]);
        std::string out(evbuffer_get_length(in), '\0');
        evbuffer_remove(in, out.data(), out.size());
        return out;
    }

    event_base *base_ = nullptr;
    bufferevent *pair_[2] = {nullptr, nullptr};
};

TEST_F(IotmConnection, BlockSizeAndQueryAnswersFromSplitAndJoinedFrames)
{
    const std::string name("300000GW42_1\0\0\0\0\0\0\0\0\0\0\0z", 24);
    const std::string block = frame(REQ_BLOCK_SIZE, std::string_view(name.data(), 24));
    const std::string query = frame(REQ_QUERY, "300000GW42_9");
    // Split: nothing is answered for half a frame, one answer once it is whole.
    manager_writes(block.substr(0, 10));
    EXPECT_EQ(answers(), "");
    manager_writes(block.substr(10));
    std::string expected(32, '\0');
    expected[0] = 20;
    std::memcpy(expected.data() + 4, name.data(), 24);
    expected[28] = static_cast<char>(1384 & 0xff);
    expected[29] = static_cast<char>(1384 >> 8);
    EXPECT_EQ(answers(), expected);

    // Joined: both frames answered, in order. No app is logged in: 22.
    manager_writes(query + block);
    const std::string got = answers();
    ASSERT_EQ(got.size(), 28u + 32u);
    EXPECT_EQ(got[0], 22);
    EXPECT_EQ(got.substr(4, 12), "300000GW42_9");
    EXPECT_EQ(got.substr(28), expected);
}

TEST_F(IotmConnection, LogFramesReachTheCommandQueueOnceWhole)
{
    manager_writes(frame(REQ_LOG, "01", "A\nB\n"));
    EXPECT_TRUE(drain_records().empty());
    manager_writes("C\nD\n" + frame(REQ_LOG, "00", "P\nScene\n"));
    const std::vector<std::string> expected = {
        "51:insert into system_device_lock_log(CellPhoneID,LockType,LockAction,LockName) values('A', 'B', 'D', "
        "'C')",
        "51:insert into system_device_ehome_log(CellPhoneID,SceneName) values('P','Scene')"};
    EXPECT_EQ(drain_records(), expected);
}

TEST_F(IotmConnection, BadInputIsDroppedAndTheStreamGoesOn)
{
    // Queries for a name that addresses no app are not answered; a frame that
    // never ends within 4096 bytes is dropped with everything after it.
    manager_writes(frame(REQ_QUERY, "270_1_GW42_0"));
    manager_writes(frame(REQ_LOG, "01", std::string(5000, 'x')));
    manager_writes(frame(9, std::string(24, 'N')) + "payload");
    EXPECT_EQ(answers(), "");
    EXPECT_TRUE(drain_records().empty());
    manager_writes(frame(REQ_BLOCK_SIZE, ""));
    EXPECT_EQ(answers().size(), 32u);
}

TEST(IotCmdRing, EntriesComeOutWholeInOrderAcrossTheEnd)
{
    std::vector<char> buf(IOT_CMD_RING_SIZE);
    while (pop_IotCmdQ(buf.data()) > 0) {
    }
    const std::string big(6000, 'b');
    for (int round = 0; round < 5; ++round) {
        const std::string a = "{\"action\":\"SetTemperature\",\"n\":" + std::to_string(round) + "}";
        ASSERT_EQ(push_IotCmdQ(static_cast<int>(a.size()), a.data()), 0);
        ASSERT_EQ(push_IotCmdQ(static_cast<int>(big.size()), big.data()), 0);
        ASSERT_EQ(push_IotCmdQ(0, nullptr), 0);
        EXPECT_EQ(pop_IotCmdQ(buf.data()), static_cast<int>(a.size()));
        EXPECT_EQ(std::string(buf.data(), a.size()), a);
        EXPECT_EQ(pop_IotCmdQ(buf.data()), static_cast<int>(big.size()));
        EXPECT_EQ(std::string(buf.data(), big.size()), big);
        EXPECT_EQ(pop_IotCmdQ(buf.data()), 0); // the empty entry
    }
    EXPECT_EQ(pop_IotCmdQ(buf.data()), 0);
    EXPECT_EQ(push_IotCmdQ(static_cast<int>(IOT_CMD_RING_SIZE), big.data()), -1);
    EXPECT_EQ(push_IotCmdQ(-1, big.data()), -1);
}

TEST(IotCmdRing, TemperatureRequestsGoToTheLocalService)
{
    const struct {
        const char *text;
        const char *host;
        int port;
    } cases[] = {
        {R"({"action":"SetTemperature","data":{"t":21}})", "127.0.0.1", 54530},
        {R"({"action":"GetTemperature"})", "127.0.0.1", 54530},
        {R"({"action":"SetLight"})", "192.168.0.83", 54528},
        {"not json", "192.168.0.83", 54528},
    };
    for (const auto &c : cases) {
        const IotCmdTarget t = iot_cmd_target(c.text);
        EXPECT_STREQ(t.host, c.host) << c.text;
        EXPECT_EQ(t.port, c.port) << c.text;
    }
}

// Producers on several threads (app readers, the event loop) and the sender
// taking entries: every entry comes out whole, each producer's in its order,
// also when the ring fills and producers wait.
TEST(IotCmdRingConcurrency, EntriesStayWholeAcrossThreads)
{
    std::vector<char> buf(IOT_CMD_RING_SIZE);
    while (pop_IotCmdQ(buf.data()) > 0) {
    }
    constexpr int kPerProducer = 300;
    auto produce = [](char who) {
        for (int i = 0; i < kPerProducer; ++i) {
            const std::string e = std::string(1, who) + std::to_string(i) + std::string(100 + i % 900, who);
            push_IotCmdQ(static_cast<int>(e.size()), e.data());
        }
    };
    std::thread a(produce, 'a');
    std::thread b(produce, 'b');
    int next_a = 0;
    int next_b = 0;
    while (next_a + next_b < 2 * kPerProducer) {
        const int n = pop_IotCmdQ(buf.data());
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        const std::string e(buf.data(), static_cast<std::size_t>(n));
        int &next = e[0] == 'a' ? next_a : next_b;
        const std::string head = std::string(1, e[0]) + std::to_string(next);
        ASSERT_EQ(e.substr(0, head.size()), head);
        ASSERT_EQ(e.size(), head.size() + 100 + static_cast<std::size_t>(next % 900));
        ASSERT_EQ(e.find_first_not_of(e[0], head.size()), std::string::npos);
        ++next;
    }
    a.join();
    b.join();
    EXPECT_EQ(pop_IotCmdQ(buf.data()), 0);
}

namespace {

bool ioctl_up(int s, const char *ifname, const char *address)
{
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (address != nullptr) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a->sin_addr);
        if (ioctl(s, SIOCSIFADDR, &ifr) != 0)
            return false;
    }
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
}

UniqueFd listen_on(const char *address, int port)
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd.get(), 4) != 0)
        return UniqueFd();
    return fd;
}

// What the next connection on a listener brings, up to its close.
std::string next_connection(int listener)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return "(nothing)";
    UniqueFd c(accept(listener, nullptr, nullptr));
    std::string got;
    char buf[512];
    for (;;) {
        pollfd q{c.get(), POLLIN, 0};
        if (poll(&q, 1, 5000) != 1)
            break;
        const ssize_t n = read(c.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

} // namespace

// The sender thread itself, in a network namespace of this test thread (the
// sender it starts inherits it) holding both device addresses.
TEST(IotCmdSender, EachCommandReachesItsDevice)
{
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no private network namespace here";
    UniqueFd s(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(ioctl_up(s.get(), "lo", nullptr));
    ASSERT_TRUE(ioctl_up(s.get(), "lo:1", "192.168.0.83"));
    UniqueFd thermostat = listen_on("127.0.0.1", 54530);
    UniqueFd devices = listen_on("192.168.0.83", 54528);
    ASSERT_TRUE(thermostat.valid() && devices.valid());
    std::vector<char> buf(IOT_CMD_RING_SIZE);
    while (pop_IotCmdQ(buf.data()) > 0) {
    }
    ASSERT_EQ(IocCmd_init(), 0);
    const std::string temperature = R"({"action":"GetTemperature","data":{"room":1}})";
    const std::string light = R"({"action":"SetLight","data":{"on":1}})";
    push_IotCmdQ(0, nullptr); // skipped
    push_IotCmdQ(static_cast<int>(light.size()), light.data());
    push_IotCmdQ(static_cast<int>(temperature.size()), temperature.data());
    EXPECT_EQ(next_connection(devices.get()), light);
    EXPECT_EQ(next_connection(thermostat.get()), temperature);
}

// The RezoZOZ account helpers against a scripted server on a loopback address:
// the gateway ID is read from a good answer, a "success":false answer costs
// three attempts and -1, and the statements are valid execSQL envelopes.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cms/cms_protocol.h"
#include "core/config.h"

namespace {

constexpr const char *kAddress = "127.0.0.61";

// Answers every connection with `answer` and records what it was sent.
class ScriptedRezozoz {
public:
    explicit ScriptedRezozoz(std::string answer) : answer_(std::move(answer))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(61696);
        inet_pton(AF_INET, kAddress, &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedRezozoz()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    bool ok() const { return ok_; }
    std::vector<std::string> requests;

private:
    void serve()
    {
        while (!stop_) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[2048];
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n > 0)
                requests.emplace_back(buf, static_cast<std::size_t>(n));
            (void)send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    std::string answer_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string statement(const std::string &request)
{
    json_object *o = json_tokener_parse(request.c_str());
    json_object *data = nullptr;
    std::string out = o != nullptr && json_object_object_get_ex(o, "data", &data) ? json_object_get_string(data) : "";
    json_object_put(o);
    return out;
}

class RezozozAccount : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(g_uConfig.RezoZozIP, sizeof g_uConfig.RezoZozIP, "%s", kAddress);
        snprintf(g_uConfig.GroupID, sizeof g_uConfig.GroupID, "A10'1001");
    }
};

TEST_F(RezozozAccount, GatewayIdFromTheFirstRow)
{
    std::vector<std::string> seen;
    {
        ScriptedRezozoz srv(R"({"success":true,"data":[{"Value":"A1234567"},{"Value":"B7654321"}]})");
        ASSERT_TRUE(srv.ok());
        char id[9] = {};
        EXPECT_EQ(get_rezozoz_riziv_id(id), 0);
        EXPECT_STREQ(id, "A1234567");
        EXPECT_EQ(delete_account(1), 0);
        seen = srv.requests;
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(statement(seen[0]), "SELECT Value FROM system_setting where Name='IOTID'");
    // The group's quote is doubled inside the SQL value.
    EXPECT_EQ(statement(seen[1]), "DELETE FROM iot_system_device_tree where Code=300 AND ID='A10''1001_1'");
}

TEST_F(RezozozAccount, FailedAnswersCostThreeAttempts)
{
    std::vector<std::string> seen;
    {
        ScriptedRezozoz srv(R"({"success":false,"message":"no table"})");
        ASSERT_TRUE(srv.ok());
        char id[9] = {};
        EXPECT_EQ(get_rezozoz_riziv_id(id), -1);
        EXPECT_EQ(delete_account(2), 0); // any "success" answer will do for a delete
        EXPECT_EQ(create_account(1, "20261213\"101010"), -1);
        seen = srv.requests;
    }
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(statement(seen[4]), "INSERT INTO iot_system_device_tree (Code, SubCode, ID, SN)VALUES ('300', '0', "
                                  "'A10''1001_1', '20261213\"101010')");
}

} // namespace

// The CMS-driven update pass against a scripted world.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "update/update_internal.h"

namespace {

struct Report {
    int step;
    std::string text;
};

// A scripted UpdatePort: queued results are handed out in order, an empty queue meaning 0 or an
// empty list, and every call the pass makes is recorded for the checks.
class FakePort : public UpdatePort {
public:
    std::map<int, std::deque<std::pair<int, std::string>>> lists; // per index: (rc, reply)
    std::deque<int> downloads;                                    // results, 0 when missing
    std::deque<int> checks;
    std::vector<Report> reports;
    std::vector<std::string> downloaded;
    std::vector<int> installed;
    std::vector<int> sleeps;
    std::vector<std::pair<int, std::string>> remembered;
    int discarded = 0;
    int reboots = 0;
    int fetches = 0;
    std::string sn;
    int sn_after_sleeps = -1; // the CMS answers after this many sleeps
    // Current versions for components 0, 1 and 2, which the offered names are compared with.
    std::string versions[3] = {"1.2.00-20200728-170602", "1.0.00-20200101", "0.0.00_20170101"};

    int fetch_list(int index, std::string &reply) override
    {
        ++fetches;
        auto &q = lists[index];
        if (q.empty()) {
            reply.clear();
            return 0;
        }
        auto [rc, text] = q.front();
        q.pop_front();
        reply = text;
        return rc;
    }
    int download(int, const std::string &name) override
    {
        downloaded.push_back(name);
        if (downloads.empty())
            return 0;
        const int rc = downloads.front();
        downloads.pop_front();
        return rc;
    }
    int check_file(int) override
    {
        if (checks.empty())
            return 0;
        const int rc = checks.front();
        checks.pop_front();
        return rc;
    }
    void discard_file(int) override { ++discarded; }
    void install(int index, const std::string &) override { installed.push_back(index); }
    std::string current_version(int index) override { return versions[index]; }
    void report(int step, const std::string &text) override { reports.push_back({step, text}); }
    std::string serial() override { return sn; }
    void clear_serial() override { sn.clear(); }
    void remember_serial(int index, const std::string &s) override { remembered.emplace_back(index, s); }
    // When the number of sleeps reaches sn_after_sleeps, the serial becomes "SN-77"; -1 never sets
    // it.
    void sleep_s(int seconds) override
    {
        sleeps.push_back(seconds);
        if (sn_after_sleeps >= 0 && static_cast<int>(sleeps.size()) == sn_after_sleeps)
            sn = "SN-77";
    }
    int retry_delay_s() override { return 20; }
    void reboot() override { ++reboots; }
    std::string group_id() override { return "12345678"; }
    int sub_id() override { return 1; }

    std::vector<int> steps() const
    {
        std::vector<int> s;
        for (const auto &r : reports)
            s.push_back(r.step);
        return s;
    }
};

TEST(UpdatePass, NewerLastNameIsDownloadedCheckedAndInstalledAfterNineSecondWait)
{
    FakePort port;
    // Empty entries are skipped and the last name is offered; its 1.2.01_20200801 is newer than
    // component 0's 1.2.00, and the report writes it as "HubC1.2.01_20200801".
    port.lists[0] = {{0, "a,,b,RIZIV_K_V1.2.01_20200801.bin,"}};
    UpdatePass pass(port);
    pass.step(true);
    ASSERT_EQ(port.downloaded, std::vector<std::string>{"RIZIV_K_V1.2.01_20200801.bin"});
    EXPECT_EQ(port.installed, std::vector<int>{0});
    // No CMS answer: nine one-second waits, no step 2, steps 3 and 4 with an empty SN.
    EXPECT_EQ(std::vector<int>(port.sleeps.begin(), port.sleeps.begin() + 9), std::vector<int>(9, 1));
    // Component 0 reports steps 1, 3 and 4, then components 1 and 2, with empty lists, report step
    // 1 each; one fetch per component makes three.
    EXPECT_EQ(port.steps(), (std::vector<int>{1, 3, 4, 1, 1}));
    EXPECT_NE(port.reports[0].text.find(R"("SWnewVersion":"HubC1.2.01_20200801")"), std::string::npos);
    EXPECT_NE(port.reports[1].text.find(R"("SN":"")"), std::string::npos);
    EXPECT_EQ(port.reboots, 1); // after the other two components were examined
    EXPECT_EQ(port.fetches, 3);
}

TEST(UpdatePass, EqualVersionReportsStepOneWithoutOfferAndDownloadsNothing)
{
    FakePort port;
    // "1.2.00_20200728" is not taken as newer than the current "1.2.00-20200728-170602", despite
    // the other separators and the time part.
    port.lists[0] = {{0, "RIZIV_K_V1.2.00_20200728.bin"}};
    UpdatePass pass(port);
    pass.step(true);
    EXPECT_TRUE(port.downloaded.empty());
    ASSERT_FALSE(port.reports.empty());
    EXPECT_NE(port.reports[0].text.find(R"("SWnewVersion":"")"), std::string::npos);
    // With nothing installed there is no wait, no step 3 or 4 and no reboot.
    EXPECT_EQ(port.steps(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(port.reboots, 0);
    EXPECT_TRUE(port.sleeps.empty());
}

TEST(UpdatePass, SerialNumberFromCmsIsReportedAndRemembered)
{
    FakePort port;
    port.lists[1] = {{0, "RIZIV_M_V1.0.01_20200301.bin"}};
    port.sn_after_sleeps = 3;
    UpdatePass pass(port);
    pass.step(true);
    // The serial arrives after the third one-second wait, so component 1 reports step 2 and
    // carries "SN-77" into steps 2 and 4, and the serial is remembered under index 1.
    EXPECT_EQ(port.steps(), (std::vector<int>{1, 1, 2, 3, 4, 1}));
    EXPECT_NE(port.reports[2].text.find(R"("SN":"SN-77")"), std::string::npos);
    EXPECT_NE(port.reports[4].text.find(R"("SN":"SN-77")"), std::string::npos);
    ASSERT_EQ(port.remembered.size(), 1u);
    EXPECT_EQ(port.remembered[0], (std::pair<int, std::string>{1, "SN-77"}));
    EXPECT_EQ(port.reboots, 1);
}

TEST(UpdatePass, TwoInstallsRebootOnceAfterTheThirdComponent)
{
    FakePort port;
    port.lists[0] = {{0, "RIZIV_K_V1.2.01_20200801.bin"}};
    port.lists[1] = {{0, "RIZIV_M_V1.0.01_20200301.bin"}};
    // Component 2's offer equals its current 0.0.00_20170101, so only components 0 and 1 are
    // installed.
    port.lists[2] = {{0, "RIZIV_U_V0.0.00_20170101.bin"}};
    UpdatePass pass(port);
    pass.step(true);
    EXPECT_EQ(port.installed, (std::vector<int>{0, 1}));
    EXPECT_EQ(port.reboots, 1);
    EXPECT_EQ(port.fetches, 3);
    EXPECT_EQ(port.sleeps.back(), 5); // the pause before the reboot
    // Steps after the pass has ended do nothing, so the single reboot stays single.
    for (int i = 0; i < 5; ++i)
        pass.step(false);
    EXPECT_EQ(port.reboots, 1);
}

TEST(UpdatePass, ListFailuresRetryTenTimesThenSkipTheComponent)
{
    FakePort port;
    for (int i = 0; i < 10; ++i)
        port.lists[0].push_back({i % 2 == 0 ? 28 : 0, "<html><body>Error</body></html>"});
    UpdatePass pass(port);
    pass.step(true);
    // Each step makes one attempt while index() stays 0, ten attempts in all.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(pass.index(), 0);
        pass.step(false);
    }
    EXPECT_EQ(pass.list_failures(), 10);
    EXPECT_TRUE(port.reports.empty());
    // The eleventh step gives up on component 0 without a report, resets the count and finishes
    // components 1 and 2, leaving index() at 3, past the last component.
    pass.step(false); // goes on with the next component
    EXPECT_EQ(port.steps(), (std::vector<int>{1, 1}));
    EXPECT_EQ(pass.index(), 3);
    EXPECT_EQ(pass.list_failures(), 0);
}

TEST(UpdatePass, DownloadFailuresRetryTenTimesPausingFromTheFourth)
{
    FakePort port;
    port.lists[0] = {{0, "RIZIV_K_V1.2.01_20200801.bin"}};
    port.downloads = std::deque<int>(10, 26);
    UpdatePass pass(port);
    pass.step(true);
    // The first step already counts one download failure; each later step retries once.
    EXPECT_EQ(pass.download_failures(), 1);
    for (int i = 0; i < 9; ++i)
        pass.step(false);
    EXPECT_EQ(pass.download_failures(), 10);
    EXPECT_EQ(port.downloaded.size(), 10u);
    EXPECT_EQ(std::count(port.sleeps.begin(), port.sleeps.end(), 20), 7); // 4th to 10th
    EXPECT_EQ(port.discarded, 10);                                         // before every attempt
    pass.step(false);
    EXPECT_EQ(pass.download_failures(), 0);
    EXPECT_EQ(pass.index(), 3);
    EXPECT_TRUE(port.installed.empty());
    EXPECT_EQ(port.reboots, 0);
}

TEST(UpdatePass, BadFileIsDiscardedAndEndsThePass)
{
    FakePort port;
    port.lists[0] = {{0, "RIZIV_K_V1.2.01_20200801.bin"}};
    port.checks = {-1};
    UpdatePass pass(port);
    pass.step(true);
    EXPECT_TRUE(port.installed.empty());
    // The file is discarded before the download and again after the failed check, which ends the
    // whole pass: later steps fetch no more lists.
    EXPECT_EQ(port.discarded, 2);
    EXPECT_EQ(port.steps(), std::vector<int>{1});
    for (int i = 0; i < 3; ++i)
        pass.step(false);
    EXPECT_EQ(port.fetches, 1);
    EXPECT_EQ(port.reboots, 0);
}

TEST(UpdatePass, EmptyOrNamelessListsOfferNothing)
{
    // An empty reply, only commas, a name with no version, and a name behind a leading NUL, kept
    // by the explicit length 29, all offer nothing.
    const std::string replies[] = {"", ",,", "RIZIV_K_V1", std::string("\0RIZIV_K_V1.2.01_20200801.bin", 29)};
    for (const std::string &reply : replies) {
        FakePort port;
        port.lists[0] = {{0, reply}};
        UpdatePass pass(port);
        pass.step(true);
        EXPECT_TRUE(port.downloaded.empty()) << reply;
        EXPECT_EQ(port.steps(), (std::vector<int>{1, 1, 1})) << reply;
    }
}

TEST(UpdatePass, NewCommandRestartsFromTheFirstComponent)
{
    FakePort port;
    // Two failing fetches with code 7, then a list offering the current version.
    port.lists[0] = {{7, ""}, {7, ""}, {0, "RIZIV_K_V1.2.00_20200728.bin"}};
    UpdatePass pass(port);
    pass.step(true);
    pass.step(false);
    EXPECT_EQ(pass.list_failures(), 2);
    // A new command resets the failure count and starts again from component 0, whose third fetch
    // now succeeds, so the pass runs through to index 3.
    pass.step(true);
    EXPECT_EQ(pass.list_failures(), 0);
    EXPECT_EQ(pass.index(), 3);
    EXPECT_EQ(port.steps(), (std::vector<int>{1, 1, 1}));
}

} // namespace

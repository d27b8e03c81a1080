// Switching a call's media on from two threads at once: the LAN relay (loop
// thread) and the session's SIP reader both see the call's 200 OK, and both
// call new_tutk_avstream_proc. Exactly one app-audio reader may start per
// switch-on, or two readers split the phone's audio between them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "p2p/session_manager.h"
#include "p2p/session_table.h"

namespace {

// Standard output into a file for the test's duration: each reader announces
// itself with one line, which is what the test counts.
class StdoutToFile {
public:
    StdoutToFile()
    {
        char name[] = "/tmp/hub_media_switch_XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~StdoutToFile()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(fd_);
        unlink(path_.c_str());
    }
    StdoutToFile(const StdoutToFile &) = delete;
    StdoutToFile &operator=(const StdoutToFile &) = delete;

    int count(const std::string &line) const
    {
        fflush(stdout);
        std::ifstream in(path_);
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += l == line ? 1 : 0;
        return n;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// Two threads released together, as closely as the machine allows.
class SpinBarrier {
public:
    void wait()
    {
        const int gen = gen_.load();
        if (arrived_.fetch_add(1) == 1) {
            arrived_ = 0;
            gen_.fetch_add(1);
            return;
        }
        for (int spins = 0; gen_.load() == gen; ++spins) {
            if (spins > 10000)
                std::this_thread::yield();
        }
    }

private:
    std::atomic<int> arrived_{0};
    std::atomic<int> gen_{0};
};

} // namespace

TEST(MediaSwitchConcurrency, TwoCallersStartOneAudioReader)
{
    const int sid = 5;
    tutk_ch_t &ch = tutk_ch_data[sid];
    ch.audio_on = 0;
    ch.video_on = 0;
    constexpr int kRounds = 2000;
    const std::string started = "Start Thread tutkrxaudiostream";
    const std::string ended = "Exit Thread tutkrxaudiostream";
    SpinBarrier barrier;
    auto caller = [&](bool ends_the_call) {
        for (int round = 0; round < kRounds; ++round) {
            barrier.wait();
            new_tutk_avstream_proc(sid);
            barrier.wait();
            if (ends_the_call) {
                // The call ends; its reader goes once it notices.
                ch.audio_on = 0;
                ch.video_on = 0;
            }
            barrier.wait();
        }
    };
    int starts = 0;
    int ends = 0;
    {
        StdoutToFile out;
        std::thread loop(caller, true);
        std::thread sip_reader(caller, false);
        loop.join();
        sip_reader.join();
        // Every reader started has announced itself once it has ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.count(ended) < out.count(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        starts = out.count(started);
        ends = out.count(ended);
    }
    EXPECT_EQ(starts, kRounds) << "audio readers started for " << kRounds << " switch-ons";
    EXPECT_EQ(ends, starts);
}

TEST(MediaSwitch, NextCallOnTheSidLeavesOneAudioReader)
{
    // A call ends (BYE) and the next one on the same SID is answered while the
    // first call's reader still waits in its read: that reader must end, or
    // the second call has two readers sharing the phone's audio.
    const int sid = 6;
    tutk_ch_t &ch = tutk_ch_data[sid];
    ch.audio_on = 0;
    const std::string started = "Start Thread tutkrxaudiostream";
    const std::string ended = "Exit Thread tutkrxaudiostream";
    int starts = 0;
    int ends_while_second_call_runs = 0;
    int ends = 0;
    {
        StdoutToFile out;
        new_tutk_avstream_proc(sid);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the reader waits in its read
        del_tutk_avstream_proc(sid);
        new_tutk_avstream_proc(sid);
        // Longer than a reader's read and pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        starts = out.count(started);
        ends_while_second_call_runs = out.count(ended);
        del_tutk_avstream_proc(sid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.count(ended) < out.count(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ends = out.count(ended);
    }
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(ends_while_second_call_runs, 1) << "the first call's reader went on into the second call";
    EXPECT_EQ(ends, 2);
}

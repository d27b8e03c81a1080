// Loopback LAN devices for the phone-side SIP tests, and a text count they
// share. Each test gets its own device address (derived from the test's
// name), so that test programs running side by side never share a port 5060.
#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

struct TestDevice {
    std::string placeholder;   ///< the address the test texts are written with
    std::string placeholder12; ///< the same as a phone's 12-digit request user
    std::string ip;
    std::string twelve; ///< this test's address as a 12-digit request user

    void pick()
    {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        const size_t h = std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
        const int b = 10 + static_cast<int>(h % 200);
        const int c = 10 + static_cast<int>((h / 200) % 200);
        ip = "127.1." + std::to_string(b) + "." + std::to_string(c);
        char digits[16];
        snprintf(digits, sizeof digits, "127001%03d%03d", b, c);
        twelve = digits;
    }

    /// Picks this test's address and binds the device's UDP socket at its port
    /// 5060, with a 300 ms receive time-out. Returns the socket, or -1.
    int open_socket()
    {
        pick();
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5060);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        timeval tv{0, 300 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }

    /// Replaces the placeholder address (and its 12-digit form) by this test's.
    std::string on_device(std::string text) const
    {
        for (const auto &[from, to] :
             {std::pair<std::string, std::string>{placeholder, ip}, {placeholder12, twelve}}) {
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        }
        return text;
    }
};

/// How often what occurs in text (overlapping occurrences counted).
inline int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Loopback LAN devices for the phone-side SIP tests: each test gets its own
// device address (derived from the test's name), so that test programs
// running side by side never share a port 5060.
#pragma once

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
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

// The CMS command records a test has queued, taken from the queue in order.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "cms/cmd_queue.h"

struct Rec {
    int code;
    int sub;
    std::string text;
    bool operator==(const Rec &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Rec &r)
{
    return os << "{" << r.code << "," << r.sub << ",\"" << r.text << "\"}";
}

/// Empties the queue: code, sub-code (-1 without one) and text of each record.
inline std::vector<Rec> take_records()
{
    std::vector<Rec> out;
    std::array<unsigned char, CMD_RECORD_MAX> buf{};
    while (pop_CmdQ(buf.data())) {
        const int len = (buf[0] << 8) | buf[1];
        out.push_back({buf[2], len >= 1 ? buf[3] : -1, len >= 2 ? std::string(reinterpret_cast<char *>(&buf[4])) : ""});
    }
    return out;
}

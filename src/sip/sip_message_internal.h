// Pieces shared by the toolkit's source files (and its tests): a bounded
// working copy of a message, the bounded output writer, the line scanning
// rule and the call-id key rule, and the INVITE classifier with its two
// lookups passed in.
#pragma once

#include <array>
#include <cstring>
#include <string_view>

#include "sip/sip_types.h"

/// A working copy of a message: at most SIP_MSG_MAX characters, terminated.
class SipText {
public:
    explicit SipText(const char *text)
    {
        len_ = text != nullptr ? strnlen(text, SIP_MSG_MAX) : 0;
        std::memcpy(buf_.data(), text != nullptr ? text : "", len_);
        buf_[len_] = '\0';
    }
    explicit SipText(std::string_view text)
    {
        len_ = text.copy(buf_.data(), SIP_MSG_MAX);
        buf_[len_] = '\0';
    }
    std::string_view view() const { return {buf_.data(), len_}; }
    const char *c_str() const { return buf_.data(); }

private:
    std::array<char, SIP_MSG_SIZE> buf_;
    std::size_t len_;
};

/// Builds an output text; whatever would pass SIP_MSG_MAX characters is cut.
class SipWriter {
public:
    void put(std::string_view piece)
    {
        const std::size_t room = SIP_MSG_MAX - len_;
        len_ += piece.copy(buf_.data() + len_, room);
    }
    /// Copies the text, terminated, into a buffer of SIP_MSG_SIZE bytes.
    void finish(char *dst) const
    {
        std::memcpy(dst, buf_.data(), len_);
        dst[len_] = '\0';
    }

private:
    std::array<char, SIP_MSG_SIZE> buf_;
    std::size_t len_ = 0;
};

/// Calls on_line(piece) for each piece of the text cut at "\n" (runs of "\n"
/// cut once, empty pieces skipped, a closing "\r" stays) until it returns false.
template <class OnLine> void scan_sip_lines(std::string_view text, OnLine &&on_line)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > pos && !on_line(text.substr(pos, stop - pos))) {
            return;
        }
        pos = stop + 1;
    }
}

/// The call-id key of a Call-ID line: from its tenth character on, at most 32
/// characters; a shorter value keeps the "\r" that closes its line.
void make_callid_key(std::string_view line, char (&key)[CALLID_KEY_SIZE]);

/// The two lookups that resolve an INVITE's target.
struct InviteLookups {
    /// Channel slot of a logged-in phone account, or -1.
    int (*search_channel)(const char *device_id);
    /// LAN address of a device number into a 16-byte buffer; 0, or -1.
    int (*find_device_ip)(const char *device_number, char *ip);
};

/// isINVITE with the lookups given by the caller.
int classify_invite(int mode, const char *upper, ListNote *note, char *first, char *user,
                    const InviteLookups &lookups);

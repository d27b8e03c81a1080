// Classifiers of relayed SIP texts (INVITE with SDP, 200 OK with SDP, BYE) and
// the call-id key. They run on the upper-cased copy of a message and fill the
// call's record that the caller then stores in, or looks up from, the channel table.
#include <cstdio>

#include "core/text_utils.h"
#include "p2p/session_lookup.h"
#include "sip/sip_message.h"
#include "sip/sip_message_internal.h"
#include "sip/vdp_device_lookup.h"

namespace {

using sv = std::string_view;

bool has(sv line, sv pattern)
{
    return line.find(pattern) != sv::npos;
}

// Copies a piece of text into an output buffer of SIP_MSG_SIZE bytes.
void put_text(char *out, sv text)
{
    const std::size_t n = text.copy(out, SIP_MSG_MAX);
    out[n] = '\0';
}

// The decimal value of the leading digits of a piece of text, 0 when it has none.
// The pieces always lie inside a terminated working copy, so the digit scan
// stops at the first non-digit within it.
int32_t leading_number(sv piece)
{
    char digits[12] = {};
    piece.substr(0, sizeof digits - 1).copy(digits, sizeof digits - 1);
    return strtoint32(digits);
}

// Media port of an "M=AUDIO" or "M=VIDEO" line: its second word, or false
// when the line has none.
bool media_port(sv line, int32_t &port)
{
    const sv word = nth_word(line, 1, " ");
    if (word.empty()) {
        return false;
    }
    port = leading_number(word);
    return true;
}

// RTP payload type of an "H264/90000" line: the digits right after its first ":".
int32_t h264_payload(sv line)
{
    const std::size_t colon = line.find(':');
    return colon == sv::npos ? 0 : leading_number(line.substr(colon + 1));
}

// First line of the message: the whole status line of a response, the method of a request.
void take_start_line(sv text, char *first)
{
    const std::size_t crlf = text.find("\r\n");
    if (crlf == sv::npos) {
        return;
    }
    const sv start = text.substr(0, crlf);
    if (has(start, "SIP/2.0 ")) {
        put_text(first, start);
        return;
    }
    put_text(first, nth_word(start, 0, " "));
}

// The user of a request line: after the first ":" (and any run of ":" and "@")
// up to the next "@". Empty when either separator is missing.
sv request_user(sv line)
{
    std::size_t pos = line.find(':');
    if (pos == sv::npos) {
        return {};
    }
    pos = line.find_first_not_of(':', pos);
    pos = pos == sv::npos ? sv::npos : line.find_first_not_of('@', pos);
    if (pos == sv::npos) {
        return {};
    }
    const std::size_t at = line.find('@', pos);
    return at == sv::npos ? sv() : line.substr(pos, at - pos);
}

// A 12-character request user from a phone names the LAN device directly:
// four 3-digit groups of its IPv4 address (192168001020 is 192.168.1.20).
void address_from_user(sv user, char (&ip)[IP_TEXT_SIZE])
{
    int32_t part[4];
    for (std::size_t i = 0; i < 4; ++i) {
        part[i] = leading_number(user.substr(3 * i, 3)) & 0xFF;
    }
    snprintf(ip, sizeof ip, "%d.%d.%d.%d", part[0], part[1], part[2], part[3]);
}

// Resolves the target of an INVITE line; returns the new classification
// state (1 resolved, -2 phone not connected) or `state` unchanged.
int resolve_invite_target(int mode, sv user, ListNote *note, int state, const InviteLookups &lookups)
{
    const SipText account(user);
    if (mode == 1) {
        const int slot = lookups.search_channel(account.c_str());
        if (slot >= 0) {
            note->channel = slot;
            return 1;
        }
        printf("Can not find phone[%s]!\n", account.c_str());
        note->channel = NO_PHONE_CHANNEL;
        return -2;
    }
    if (user.size() == 12) {
        address_from_user(user, note->ip);
        return 1;
    }
    char ip[IP_TEXT_SIZE] = {};
    if (lookups.find_device_ip(account.c_str(), ip) == 0) {
        ip[IP_TEXT_SIZE - 1] = '\0';
        std::memcpy(note->ip, ip, IP_TEXT_SIZE);
        return 1;
    }
    return state;
}

} // namespace

void make_callid_key(std::string_view line, char (&key)[CALLID_KEY_SIZE])
{
    const sv value = line.size() > 9 ? line.substr(9, CALLID_KEY_LEN) : sv();
    value.copy(key, CALLID_KEY_LEN);
    key[value.size()] = '\0';
}

int classify_invite(int mode, const char *upper, ListNote *note, char *first, char *user,
                    const InviteLookups &lookups)
{
    const SipText msg(upper);
    take_start_line(msg.view(), first);

    int state = 0;
    bool sdp = false;
    bool ios = false;
    scan_sip_lines(msg.view(), [&](sv line) {
        if (has(line, "PORTSIP SDK FOR IOS")) {
            ios = true;
        }
        if (has(line, "INVITE SIP:")) {
            note->is_ios = 0;
            const sv who = request_user(line);
            put_text(user, who);
            if (!who.empty()) {
                state = resolve_invite_target(mode, who, note, state, lookups);
            }
        } else if (has(line, "CALL-ID:")) {
            make_callid_key(line, note->callid);
        } else if (has(line, "CONTENT-TYPE:")) {
            if (has(line, "APPLICATION/SDP")) {
                note->video_port = 0;
                note->video_pt = 0;
                sdp = true;
            }
        } else if (state != 0 && sdp) {
            if (mode == 1) {
                if (has(line, "M=AUDIO")) {
                    printf("%.*s\n", static_cast<int>(line.size()), line.data());
                    note->audio_codec = 0;
                    return media_port(line, note->audio_port);
                }
                if (has(line, "M=VIDEO")) {
                    printf("%.*s\n", static_cast<int>(line.size()), line.data());
                    return media_port(line, note->video_port);
                }
                if (has(line, "H264/90000")) {
                    note->video_pt = h264_payload(line);
                }
            } else {
                if (has(line, "PCMU/8000")) {
                    note->audio_codec = 0;
                } else if (has(line, "H264/90000")) {
                    note->video_pt = h264_payload(line);
                }
            }
        }
        return true;
    });

    if (state == -2) {
        return -2;
    }
    if (state == 0 || !sdp) {
        return -1;
    }
    if (mode == 0 && ios) {
        note->is_ios = 1;
    }
    return 0;
}

int isINVITE(int mode, const char *upper, ListNote *note, char *first, char *user)
{
    static constexpr InviteLookups live{tutk_search_channel, find_vdp_device_ip};
    return classify_invite(mode, upper, note, first, user, live);
}

int is200OK(int mode, const char *upper, ListNote *note)
{
    const SipText msg(upper);
    bool ok = false;
    bool sdp = false;
    bool ios = false;
    bool cut_short = false;
    scan_sip_lines(msg.view(), [&](sv line) {
        if (has(line, "PORTSIP SDK FOR IOS")) {
            ios = true;
        }
        if (has(line, "SIP/2.0 200 OK")) {
            ok = true;
        } else if (has(line, "CONTENT-TYPE:")) {
            if (has(line, "APPLICATION/SDP")) {
                sdp = true;
            }
        } else if (ok && sdp) {
            if (mode == 1) {
                if (has(line, "M=AUDIO")) {
                    cut_short = !media_port(line, note->audio_port);
                } else if (has(line, "M=VIDEO")) {
                    cut_short = !media_port(line, note->video_port);
                }
                return !cut_short;
            }
            if (has(line, "H264/90000")) {
                note->video_pt = h264_payload(line);
            }
        }
        return true;
    });

    if (cut_short) {
        return 0;
    }
    if (!ok || !sdp) {
        return -1;
    }
    if (mode == 0 && ios) {
        note->is_ios = 1;
    }
    return 0;
}

int isBYE(int mode, const char *upper)
{
    (void)mode;
    const SipText msg(upper);
    bool bye = false;
    scan_sip_lines(msg.view(), [&](sv line) {
        bye = has(line, "BYE SIP:");
        return !bye;
    });
    return bye ? 0 : -1;
}

// Fuzz target for the SIP toolkit: any datagram the LAN or a phone may send,
// through every classifier, header picker and rewriter, with fixed addresses
// and with addresses cut from the input. Any result outside the documented
// ones, an unterminated output or a sanitizer report is a finding.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text_utils.h"
#include "sip/sip_message.h"
#include "sip/sip_message_internal.h"

// The toolkit's two lookups, without sessions or a management server: a few
// accounts are "logged in" and one device number resolves.
int tutk_search_channel(const char *device_id)
{
    static const char *const accounts[] = {"GW42_1", "RESIDENT7", "A"};
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(device_id, accounts[i]) == 0) {
            return i;
        }
    }
    return -1;
}

int find_vdp_device_ip(const char *device_number, char *ip)
{
    if (std::strcmp(device_number, "0101_01_001_02") != 0) {
        return -1;
    }
    std::strcpy(ip, "10.10.1.40");
    return 0;
}

namespace {

void require(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

void require_result(int r, std::initializer_list<int> allowed)
{
    require(std::find(allowed.begin(), allowed.end(), r) != allowed.end());
}

// Output buffers of exactly SIP_MSG_SIZE bytes on the heap, so any write past them is caught.
struct Out {
    std::vector<char> buf = std::vector<char>(SIP_MSG_SIZE, '\x7f');
    char *get()
    {
        buf[0] = '\0';
        return buf.data();
    }
    void check() const
    {
        require(std::find(buf.begin(), buf.end(), '\0') != buf.end());
        require(strnlen(buf.data(), SIP_MSG_SIZE) <= SIP_MSG_MAX);
    }
};

void rewrite_all(const char *msg, const char *gw, const char *peer)
{
    Out out;
    require_result(change_contact(out.get(), msg, peer, gw), {0, -1});
    out.check();
    require_result(calculate_content_Length(out.get(), msg), {0, -1});
    out.check();
    for (int slot : {-1, 0, 3, 7, 8}) {
        require_result(change_av_port_sdp(out.get(), msg, slot), {0, -1});
        out.check();
    }
    require_result(lan_convert_sip_cmd(out.get(), msg, gw, peer), {0});
    out.check();
    require_result(tutk_convert_sip_cmd(out.get(), msg, gw, peer), {0});
    out.check();
}

} // namespace

// The toolkit logs on standard output; at fuzzing speed that would only slow it down.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A datagram as the receive path hands it on: at most SIP_MSG_MAX bytes, terminated.
    const size_t n = std::min(size, SIP_MSG_MAX);
    std::vector<char> msg(data, data + n);
    msg.push_back('\0');
    std::vector<char> upper(msg.size());
    str_toupper(msg.data(), upper.data());

    for (int mode : {0, 1}) {
        ListNote note{};
        Out first;
        Out user;
        require_result(isINVITE(mode, upper.data(), &note, first.get(), user.get()), {0, -1, -2});
        first.check();
        user.check();
        require(note.callid[CALLID_KEY_SIZE - 1] == '\0' &&
                strnlen(note.callid, CALLID_KEY_SIZE) <= CALLID_KEY_LEN);
        require(note.ip[IP_TEXT_SIZE - 1] == '\0');
        require_result(is200OK(mode, upper.data(), &note), {0, -1});
        require_result(isBYE(mode, upper.data()), {0, -1});
    }
    for (auto pick : {get_sipcmd_FromTag, get_sipcmd_ToTag, get_sipcmd_CallIDTag}) {
        Out out;
        require_result(pick(msg.data(), out.get()), {0, -1});
        out.check();
    }

    rewrite_all(msg.data(), "10.10.0.20", "10.10.1.30");
    // Addresses taken from the input itself: empty, overlapping or odd texts.
    const std::string gw(msg.data(), strnlen(msg.data(), 15));
    const std::string peer(msg.data() + gw.size(), strnlen(msg.data() + gw.size(), 15));
    rewrite_all(msg.data(), gw.c_str(), peer.c_str());

    // The same bytes without terminator, filling a whole message buffer.
    if (size >= SIP_MSG_MAX) {
        std::vector<char> raw(data, data + SIP_MSG_MAX);
        std::replace(raw.begin(), raw.end(), '\0', ' ');
        ListNote note{};
        require_result(is200OK(1, raw.data(), &note), {0, -1});
        Out out;
        require_result(calculate_content_Length(out.get(), raw.data()), {0, -1});
        out.check();
    }
    return 0;
}

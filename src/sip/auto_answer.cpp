// Responses the gateway builds itself for LAN devices (see auto_answer.h).
// Called on the LAN SIP thread (Trying, Cancel 200 OK) and on the re-invite
// thread (Busy); both send through the event loop's SIP socket, which is safe
// for concurrent sendto calls.
#include "sip/auto_answer.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>

#include "p2p/event_loop.h"
#include "sip/sip_types.h"

namespace {

using sv = std::string_view;

// Every answer goes to this port, whatever port the request's Via names.
constexpr int kLanSipPort = 5060;
// Only UDP Via lines written with exactly this prefix and one space are recognised.
constexpr sv kViaUdp = "Via: SIP/2.0/UDP ";
constexpr sv kCrLf = "\r\n";

struct AnswerText {
    const char *status;
    // The CSeq line is passed to it as a %.*s length and pointer.
    const char *closing; // format for the CSeq line and what follows it
    const char *log;
};

constexpr const char *kPlainClosing = "%.*s\r\nContent-Length:  0\r\n\r\n";

// Cancel200ok, and any value outside the three cases, reaches the final return.
constexpr AnswerText answer_text(AutoAnswer kind)
{
    switch (kind) {
    case AutoAnswer::Trying:
        return {"SIP/2.0 100 Trying\r\n", kPlainClosing, "IOT GW send : 100 Trying to %s\n"};
    case AutoAnswer::Busy:
        return {"SIP/2.0 486 Busy Here\r\n",
                "%.*s\r\nAllow: PRACK, INVITE, ACK, BYE, CANCEL, UPDATE, INFO, SUBSCRIBE, NOTIFY, REFER, "
                "MESSAGE, OPTIONS\r\nContent-Length:  0\r\n\r\n",
                "send : 486 Busy Here to %s\n"};
    case AutoAnswer::Cancel200ok:
        break;
    }
    return {"SIP/2.0 200 OK\r\n", kPlainClosing, "send : Cancel 200OK to %s\n"};
}

// Appends formatted text; remembers when the buffer ran out.
class Writer {
public:
    Writer(char *out, std::size_t cap) : out_(out), cap_(cap)
    {
        // Starts with an empty string, so out is valid even if no put ever succeeds.
        if (cap_ > 0)
            out_[0] = '\0';
    }
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // After a failure every later put is skipped, so a cut-off response never grows.
        if (!ok_)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(out_ + len_, cap_ - len_, fmt, ap);
        va_end(ap);
        // len_ stays below cap_, so at least one byte remains for the terminator. Overflow is n >=
        // room: with cap 10 and len 6, an n of 4 fails because the terminator needs the fifth
        // byte. The partial write is then cut back at len_.
        if (n < 0 || static_cast<std::size_t>(n) >= cap_ - len_) {
            ok_ = false;
            out_[len_] = '\0';
            return;
        }
        len_ += static_cast<std::size_t>(n);
    }
    // Returns -1 if any put failed, even if later puts were skipped.
    int result() const { return ok_ ? static_cast<int>(len_) : -1; }

private:
    char *out_;
    std::size_t cap_;
    std::size_t len_ = 0;
    bool ok_ = true;
};

int length_of(sv s)
{
    return static_cast<int>(s.size());
}

// The header line starting with name at the beginning of a line of text, up
// to (not including) its line end; false when absent or unterminated.
bool header_line(sv text, sv name, sv &line)
{
    // name is compared only at offset 0 and right after each CRLF, so "From: " never matches
    // inside "X-From: ". The match is case-sensitive and needs the exact spacing.
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, name.size()) == name) {
            std::size_t end = text.find(kCrLf, at);
            if (end == sv::npos)
                return false;
            line = text.substr(at, end - at);
            return true;
        }
        std::size_t next = text.find(kCrLf, at);
        if (next == sv::npos)
            return false;
        at = next + kCrLf.size();
    }
    return false;
}

} // namespace

int build_auto_answer(AutoAnswer kind, const char *request, char *out, std::size_t cap)
{
    if (cap == 0)
        return -1;
    // out is terminated before any early return below.
    out[0] = '\0';
    // Reads at most SIP_MSG_MAX bytes of the request.
    const sv req(request, strnlen(request, SIP_MSG_MAX));

    // The Via line and its sent-by host:port; the search for the end marks
    // stays inside the Via line.
    const std::size_t via_at = req.find(kViaUdp);
    if (via_at == sv::npos)
        return -1;
    const std::size_t via_end = req.find(kCrLf, via_at);
    if (via_end == sv::npos)
        return -1;
    const sv via = req.substr(via_at, via_end - via_at);
    const std::size_t colon = via.find(':', kViaUdp.size());
    if (colon == sv::npos)
        return -1;
    const sv host = via.substr(kViaUdp.size(), colon - kViaUdp.size());

    const AnswerText text = answer_text(kind);
    Writer w(out, cap);
    w.put("%s", text.status);
    constexpr sv kRportBranch = ";rport;branch";
    constexpr sv kBranch = ";branch";
    if (std::size_t mark = via.find(kRportBranch, colon); mark != sv::npos) {
        const sv port = via.substr(colon + 1, mark - colon - 1);
        const std::size_t rport_end = mark + sv(";rport").size();
        w.put("%.*s=%.*s;received=%.*s%.*s\r\n", static_cast<int>(rport_end), via.data(), length_of(port),
              port.data(), length_of(host), host.data(), length_of(via.substr(rport_end)),
              via.data() + rport_end);
    } else if (mark = via.find(kBranch, colon); mark != sv::npos) {
        // Meant for Via lines that end in ";rport".
        const sv port = via.substr(colon + 1, mark - colon - 1);
        w.put("%.*s=%.*s;received=%.*s\r\n", length_of(via), via.data(), length_of(port), port.data(),
              length_of(host), host.data());
    } else {
        // A Via without ";branch" gets no answer.
        return -1;
    }

    // Headers are searched only after the Via line, so a From placed before Via is not found. rest
    // starts at a line start, which header_line needs.
    const sv rest = req.substr(via_end + kCrLf.size());
    sv from, to, callid, cseq;
    if (!header_line(rest, "From: ", from) || !header_line(rest, "To: ", to) ||
        !header_line(rest, "Call-ID: ", callid) || !header_line(rest, "CSeq: ", cseq))
        return -1;
    w.put("%.*s\r\n", length_of(from), from.data());
    w.put("%.*s\r\n", length_of(to), to.data());
    w.put("%.*s\r\n", length_of(callid), callid.data());
    // The output order is status, Via, From, To, Call-ID, and then CSeq with its closing lines.
    w.put(text.closing, length_of(cseq), cseq.data());
    if (w.result() < 0)
        out[0] = '\0';
    return w.result();
}

namespace {

int send_auto_answer(AutoAnswer kind, const char *dst_ip, const char *request)
{
    char out[SIP_MSG_SIZE * 2];
    const int len = build_auto_answer(kind, request, out, sizeof out);
    if (len < 0)
        return -1;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kLanSipPort);
    int sent = -1;
    // An unparsable dst_ip leaves sent at -1. Nothing is sent, but the log lines still print.
    if (inet_pton(AF_INET, dst_ip, &to.sin_addr) == 1)
        sent = static_cast<int>(sendto(lansipcmd_fd, out, static_cast<size_t>(len), 0,
                                       reinterpret_cast<const sockaddr *>(&to), sizeof to));
    printf(answer_text(kind).log, dst_ip);
    printf("=======================================================\n");
    printf("send number : %d, %d [%d]\n", sent, len, kLanSipPort);
    printf("=======================================================\n");
    // A failed send returns 0, so -1 reaches callers only when the response could not be built.
    return sent < 0 ? 0 : sent;
}

} // namespace

int auto_answer_Trying(const char *dst_ip, const char *invite)
{
    return send_auto_answer(AutoAnswer::Trying, dst_ip, invite);
}

int auto_answer_busy(const char *dst_ip, const char *invite)
{
    return send_auto_answer(AutoAnswer::Busy, dst_ip, invite);
}

int auto_answer_cancel_200ok(const char *dst_ip, const char *cancel)
{
    // The CSeq is copied from the CANCEL, so this 200 OK answers the CANCEL itself.
    return send_auto_answer(AutoAnswer::Cancel200ok, dst_ip, cancel);
}

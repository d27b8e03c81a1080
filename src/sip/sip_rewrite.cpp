// Rewriters of relayed SIP texts: addresses and SIP ports between the LAN and
// the phones' loopback view, the Contact line, the SDP media ports and the
// Content-Length line. Each works on a bounded copy of its input and writes
// its output once, so input and output may share a buffer; a rewriter that
// misses its anchor hands back an unchanged copy.
#include <cstdio>
#include <strings.h>

#include "core/text_utils.h"
#include "p2p/relay_ports.h"
#include "sip/sip_message.h"
#include "sip/sip_message_internal.h"

namespace {

using sv = std::string_view;

int plain_copy(char *dst, const SipText &src)
{
    SipWriter out;
    out.put(src.view());
    out.finish(dst);
    return -1;
}

// Applies str_replace steps in order, each on the previous step's result.
class ReplaceChain {
public:
    explicit ReplaceChain(const char *src) { SipText(src).view().copy(a_.data(), SIP_MSG_MAX); }

    void replace(const char *from, const char *to)
    {
        str_replace(b_.data(), a_.data(), from != nullptr ? from : "", to != nullptr ? to : "");
        a_.swap(b_);
    }
    void finish(char *dst) const
    {
        const std::size_t n = strnlen(a_.data(), SIP_MSG_MAX);
        std::memcpy(dst, a_.data(), n);
        dst[n] = '\0';
    }

private:
    std::array<char, SIP_MSG_SIZE> a_{};
    std::array<char, SIP_MSG_SIZE> b_{};
};

// text + ":" in a terminated buffer of SIP_MSG_SIZE bytes.
void with_colon(std::array<char, SIP_MSG_SIZE> &out, const char *text)
{
    const SipText t(text);
    const std::size_t n = t.view().copy(out.data(), SIP_MSG_MAX - 1);
    out[n] = ':';
    out[n + 1] = '\0';
}

} // namespace

int change_contact(char *dst, const char *src, const char *old_ip, const char *new_ip)
{
    const SipText in(src);
    const sv text = in.view();
    const std::size_t contact = text.find("Contact:");
    if (contact == sv::npos) {
        return plain_copy(dst, in);
    }
    const std::size_t end = text.find('\n', contact);
    const SipText line(text.substr(contact, end == sv::npos ? sv::npos : end - contact));
    const sv rest = end == sv::npos ? sv() : text.substr(end + 1);

    std::array<char, SIP_MSG_SIZE> replaced{};
    if (old_ip != nullptr && old_ip[0] != '\0') {
        std::array<char, SIP_MSG_SIZE> from{};
        std::array<char, SIP_MSG_SIZE> to{};
        with_colon(from, old_ip);
        with_colon(to, new_ip);
        str_replace(replaced.data(), line.c_str(), from.data(), to.data());
    } else {
        // Without an address to look for, ":" alone would hit every URI on the line.
        line.view().copy(replaced.data(), SIP_MSG_MAX);
    }

    SipWriter out;
    out.put(text.substr(0, contact));
    out.put(replaced.data());
    out.put("\n");
    out.put(rest);
    out.finish(dst);
    return 0;
}

int calculate_content_Length(char *dst, const char *src)
{
    const SipText in(src);
    const sv text = in.view();
    const std::size_t length_at = text.find("Content-Length:");
    const std::size_t body = text.find("v=0");
    if (length_at == sv::npos || body == sv::npos) {
        return plain_copy(dst, in);
    }
    const std::size_t end = text.find('\n', length_at);
    char length_line[48];
    snprintf(length_line, sizeof length_line, "Content-Length:   %d\r\n",
             static_cast<int>(text.size() - body));

    SipWriter out;
    out.put(text.substr(0, length_at));
    out.put(length_line);
    out.put(end == sv::npos ? sv() : text.substr(end + 1));
    out.finish(dst);
    return 0;
}

int change_av_port_sdp(char *dst, const char *src, int n)
{
    const SipText in(src);
    const sv text = in.view();
    if (n < 0 || n >= RELAY_SLOTS) {
        return plain_copy(dst, in);
    }
    const std::size_t audio = text.find("m=audio");
    const std::size_t audio_rtp = audio == sv::npos ? sv::npos : text.find("RTP/AVP", audio);
    if (audio_rtp == sv::npos) {
        return plain_copy(dst, in);
    }
    const std::size_t video = text.find("m=video", audio_rtp);
    const std::size_t video_rtp = video == sv::npos ? sv::npos : text.find("RTP/AVP", video);
    if (video != sv::npos && video_rtp == sv::npos) {
        return plain_copy(dst, in);
    }

    const auto slot = static_cast<std::size_t>(n);
    char media[32];
    SipWriter out;
    out.put(text.substr(0, audio));
    snprintf(media, sizeof media, "m=audio %d ", def_audioport[slot]);
    out.put(media);
    if (video == sv::npos) {
        out.put(text.substr(audio_rtp));
    } else {
        out.put(text.substr(audio_rtp, video - audio_rtp));
        snprintf(media, sizeof media, "m=video %d ", def_videoport[slot]);
        out.put(media);
        out.put(text.substr(video_rtp));
    }
    out.finish(dst);
    return 0;
}

namespace {

// The Call-ID line of a text: from its first character to the end of its line
// ("\n" included); empty when there is none. Header names are case-insensitive.
sv callid_line(sv text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        sv name = text.substr(pos, 8);
        if (name.size() == 8 && strncasecmp(name.data(), "Call-ID:", 8) == 0) {
            const std::size_t end = text.find('\n', pos);
            return text.substr(pos, end == sv::npos ? sv::npos : end + 1 - pos);
        }
        const std::size_t nl = text.find('\n', pos);
        if (nl == sv::npos)
            break;
        pos = nl + 1;
    }
    return {};
}

// Runs the address rewrites over everything but the Call-ID line. The Call-ID
// names the call at both ends and keys the call tables on both sides of the
// gateway: a Call-ID that holds an address (the usual "random@host") must come
// back from the phone exactly as the LAN device wrote it, and reach the LAN
// device exactly as the phone wrote it, or the answers no longer match their call.
template <class Steps> void convert_outside_callid(char *dst, const char *src, Steps &&steps)
{
    const SipText text(src);
    const sv all = text.view();
    const sv keep = callid_line(all);
    const std::size_t at = keep.empty() ? all.size() : static_cast<std::size_t>(keep.data() - all.data());
    SipWriter out;
    char part[SIP_MSG_SIZE];
    const auto convert = [&](sv piece) {
        ReplaceChain chain(SipText(piece).c_str());
        steps(chain);
        chain.finish(part);
        out.put(part);
    };
    convert(all.substr(0, at));
    if (!keep.empty()) {
        out.put(keep);
        convert(all.substr(at + keep.size()));
    }
    out.finish(dst);
}

} // namespace

int lan_convert_sip_cmd(char *dst, const char *src, const char *gw_ip, const char *peer_ip)
{
    convert_outside_callid(dst, src, [&](ReplaceChain &text) {
        // The order is part of what the phones see: the gateway's address is
        // replaced first, so with gateway 192.168.1.1 a peer 192.168.1.10 reaches
        // the phone as 127.0.0.10, not as 127.0.0.2.
        text.replace(gw_ip, PHONE_VIEW_GATEWAY);
        text.replace(peer_ip, PHONE_VIEW_PEER);
        text.replace(":5061", "#PORT#");
        text.replace(":5060", ":5061");
        text.replace("#PORT#", ":5060");
        text.replace("=5061", "#PORT#");
        text.replace("=5060", "=5061");
        text.replace("#PORT#", "=5060");
    });
    return 0;
}

int tutk_convert_sip_cmd(char *dst, const char *src, const char *gw_ip, const char *peer_ip)
{
    convert_outside_callid(dst, src, [&](ReplaceChain &text) {
        // Texts from the apps come back with the loopback pair the other way
        // round: 127.0.0.1 stands for the LAN device, 127.0.0.2 for the gateway.
        text.replace("127.0.0.1", peer_ip);
        text.replace("127.0.0.2", gw_ip);
    });
    return 0;
}

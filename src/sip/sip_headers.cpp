// Header pickers: the From and To users and the Call-ID of a message as
// received, used by the LAN SIP thread for the VoIP push of a call whose
// phone is not connected. Each value is taken from its own header line only.
#include "sip/sip_message.h"
#include "sip/sip_message_internal.h"

namespace {

using sv = std::string_view;

// The header line that begins at the first `name` of the text, without its line end.
bool header_line(sv text, sv name, sv &line)
{
    const std::size_t at = text.find(name);
    if (at == sv::npos) {
        return false;
    }
    const std::size_t end = text.find_first_of("\r\n", at);
    line = text.substr(at, end == sv::npos ? sv::npos : end - at);
    return true;
}

void put_value(char *out, sv value)
{
    const std::size_t n = value.copy(out, SIP_MSG_MAX);
    out[n] = '\0';
}

// The user of the "<sip:" URI on the header line `name`.
int uri_user(const char *msg, sv name, char *out)
{
    const SipText text(msg);
    sv line;
    if (!header_line(text.view(), name, line)) {
        return -1;
    }
    const std::size_t uri = line.find("<sip:");
    if (uri == sv::npos) {
        return -1;
    }
    const std::size_t begin = uri + 5;
    const std::size_t at = line.find('@', begin);
    if (at == sv::npos) {
        return -1;
    }
    put_value(out, line.substr(begin, at - begin));
    return 0;
}

} // namespace

int get_sipcmd_FromTag(const char *msg, char *out)
{
    return uri_user(msg, "From: ", out);
}

int get_sipcmd_ToTag(const char *msg, char *out)
{
    return uri_user(msg, "To: ", out);
}

int get_sipcmd_CallIDTag(const char *msg, char *out)
{
    const SipText text(msg);
    sv line;
    if (!header_line(text.view(), "Call-ID: ", line)) {
        return -1;
    }
    // A Call-ID without host part is taken whole rather than running on into
    // the headers that follow it.
    const sv value = line.substr(9);
    put_value(out, value.substr(0, value.find('@')));
    return 0;
}

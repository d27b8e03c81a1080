// Escaping text for a JSON string: every message the gateway builds around
// text from a peer, a server or the configuration goes through here.
#include "core/json_escape.h"

#include <cstdio>

void json_escape_append(std::string &out, std::string_view text)
{
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
}

std::string json_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    json_escape_append(out, text);
    return out;
}

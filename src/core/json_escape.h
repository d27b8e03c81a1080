// Escaping text for a JSON string, for every layer that builds JSON around
// text it did not write itself.
#pragma once

#include <string>
#include <string_view>

/// Appends text to out with quote, backslash and control characters escaped
/// for a JSON string.
void json_escape_append(std::string &out, std::string_view text);

/// text escaped for a JSON string.
std::string json_escaped(std::string_view text);

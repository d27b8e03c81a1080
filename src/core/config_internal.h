// Shared between the configuration file's source files: file names and the lock guard.
#pragma once


#include <cstddef>
#include <cstring>
#include <string_view>

inline constexpr char CONFIG_FILE[] = "hubcore.ini";
inline constexpr char CONFIG_FILE_DOT[] = "./hubcore.ini";
inline constexpr char CONFIG_BACKUP[] = "./hubcore.bak";


/// Copies `value` into dst[size], at most `size - 1` characters, always terminated.
inline void copy_cut(char *dst, std::size_t size, std::string_view value)
{
    if (size == 0)
        return;
    std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memmove(dst, value.data(), n);
    dst[n] = '\0';
}

/// A value read from the file without the carriage return a file edited elsewhere leaves behind.
inline std::string_view without_cr(std::string_view value)
{
    if (!value.empty() && value.back() == '\r')
        value.remove_suffix(1);
    return value;
}

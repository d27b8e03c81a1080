// Small text helpers shared by the SIP, CMS, RTSP and IoT code: upper-case copies,
// number parsing, bounded search-and-replace for SIP texts, the CRC-16 of the
// I/O-process frames, jsmn token comparison, splitting into growable strings and
// the temperature-request check of the IoT command sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Only the declarations of the tokenizer: its code is compiled once, in
// core/json_tokens.cpp.
#ifndef JSMN_HEADER
#define JSMN_HEADER
#endif
#include <jsmn.h>
#include <utstring.h>

/// Longest text (without terminator) that str_replace writes: the size of one SIP message.
inline constexpr int kSipTextMax = 1387;

/// Copies text into a fixed text field of size bytes, cut to size - 1
/// characters; the rest of the field, terminator included, is zeroed.
void copy_field(char *field, std::size_t size, std::string_view text);
template <std::size_t N> void copy_field(char (&field)[N], std::string_view text)
{
    copy_field(field, N, text);
}

/// Word number n (0 = first) of a line split at any of the blank characters;
/// runs of blanks count once. Empty when the line has fewer words.
std::string_view nth_word(std::string_view line, int n, std::string_view blanks = " \t\r\n");

/// Copies src to dst in upper case, terminator included. dst must hold strlen(src) + 1 bytes.
void str_toupper(const char *src, char *dst);

/// Decimal value of the leading digits of text (no sign, no blanks); 0 when there are
/// none or text is null. Values past 32 bits wrap.
int32_t strtoint32(const char *text);

/// Copies src to dst with every occurrence of `from` replaced by `to`. dst receives at most
/// kSipTextMax characters plus terminator (it must hold kSipTextMax + 1 bytes): the copy
/// stops before the first piece (text before an occurrence, the replacement, or the tail)
/// that would pass the limit. An empty `from` replaces nothing.
/// Returns the number of occurrences met, the one at which the limit was hit included.
int str_replace(char *dst, const char *src, const char *from, const char *to);

/// CRC-16/MODBUS of len bytes (initial 0xFFFF, reflected polynomial 0xA001, no final XOR).
uint16_t calc_crc16(const void *data, int len);

/// 0 when the jsmn token is a string whose text in json equals name exactly, else -1.
int jsoneq(const char *json, const jsmntok_t *token, const char *name);

/// Splits len bytes of text at every occurrence of the delim_len bytes of delim into an
/// array of growable strings; *out_count receives the number of parts. An empty text gives
/// 0 parts (and a null result); a text without delimiter, or an empty delimiter, gives one.
/// Returns null with *out_count = 0 when memory runs out. Release with utstring_freesplitres.
UT_string **utstring_splitlen(const char *text, size_t len, const char *delim, size_t delim_len,
                              size_t *out_count);

/// Releases the parts returned by utstring_splitlen.
void utstring_freesplitres(UT_string **parts, size_t count);

/// 1 when text is a JSON object whose "action" is "SetTemperature" or "GetTemperature",
/// else 0. Prints which case it met.
int isTemperature(const char *text);

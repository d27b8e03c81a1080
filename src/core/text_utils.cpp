// Text helpers used from every thread; they keep no state of their own.
#include <new>

// The growable strings of utstring_splitlen report a failed allocation by
// throwing inside this file only; the caller gets a null result instead of the
// default of ending the process.
#define utstring_oom() throw std::bad_alloc()
#include "core/text_utils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <json-c/json.h>

// Copies at most size - 1 bytes and zero-fills the rest, so no old bytes remain and the field is
// always terminated; with size 8, "abcdefghij" becomes "abcdefg".
void copy_field(char *field, std::size_t size, std::string_view text)
{
    if (size == 0)
        return;
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

// Words are runs of characters not in blanks, counted from 0; ("  eth0 inet", 1, " ") gives
// "inet". Too few words, or a negative n, give an empty view.
std::string_view nth_word(std::string_view line, int n, std::string_view blanks)
{
    std::size_t pos = 0;
    for (int i = 0;; ++i) {
        pos = line.find_first_not_of(blanks, pos);
        if (pos == std::string_view::npos)
            return {};
        std::size_t end = line.find_first_of(blanks, pos);
        if (end == std::string_view::npos)
            end = line.size();
        if (i == n)
            return line.substr(pos, end - pos);
        pos = end;
    }
}

// dst needs strlen(src) + 1 bytes; it may be src itself, since each character is read before it is
// written.
void str_toupper(const char *src, char *dst)
{
    if (src == nullptr || dst == nullptr)
        return;
    for (; *src != '\0'; ++src, ++dst)
        *dst = static_cast<char>(toupper(static_cast<unsigned char>(*src)));
    *dst = '\0';
}

// Reads leading digits only, with no sign or blank skipping: "12ab" gives 12, "-5" gives 0, and
// "4294967295" wraps to -1.
int32_t strtoint32(const char *text)
{
    if (text == nullptr)
        return 0;
    // Unsigned arithmetic so that an overlong number wraps instead of overflowing.
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    return static_cast<int32_t>(value);
}

// dst needs kSipTextMax + 1 bytes. The count includes a match whose piece no longer fit. A null or
// empty from copies src unchanged.
int str_replace(char *dst, const char *src, const char *from, const char *to)
{
    if (dst == nullptr)
        return 0;
    dst[0] = '\0';
    if (src == nullptr)
        return 0;
    const std::string_view repl = to != nullptr ? std::string_view(to) : std::string_view();
    const size_t from_len = from != nullptr ? strlen(from) : 0;
    size_t out = 0;
    int count = 0;
    // Appends one piece whole, or reports that it would pass the limit.
    auto put = [&](const char *piece, size_t n) {
        if (out + n > static_cast<size_t>(kSipTextMax))
            return false;
        memcpy(dst + out, piece, n);
        out += n;
        return true;
    };
    const char *p = src;
    bool room = true;
    while (from_len > 0) {
        const char *hit = strstr(p, from);
        if (hit == nullptr)
            break;
        ++count;
        if (!put(p, static_cast<size_t>(hit - p)) || !put(repl.data(), repl.size())) {
            room = false;
            break;
        }
        p = hit + from_len;
    }
    // After a refused piece, the rest of src is dropped too.
    if (room)
        put(p, strlen(p));
    dst[out] = '\0';
    return count;
}

uint16_t calc_crc16(const void *data, int len)
{
    // Reflected CRC-16: polynomial 0xA001, start value 0xFFFF, no final XOR. Null data or len <= 0
    // returns 0xFFFF.
    uint16_t crc = 0xFFFF;
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (int i = 0; bytes != nullptr && i < len; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

int jsoneq(const char *json, const jsmntok_t *token, const char *name)
{
    if (json == nullptr || token == nullptr || name == nullptr || token->type != JSMN_STRING ||
        token->start < 0 || token->end < token->start)
        return -1;
    // Compares by length as well, so a token "ab" does not match the name "abc".
    const std::string_view text(json + token->start, static_cast<size_t>(token->end - token->start));
    return text == name ? 0 : -1;
}

// count must not exceed the number of entries filled, since each one is freed before the array.
void utstring_freesplitres(UT_string **parts, size_t count)
{
    if (parts == nullptr)
        return;
    for (size_t i = 0; i < count; ++i) {
        if (parts[i] != nullptr)
            utstring_free(parts[i]);
    }
    free(parts);
}

// Splits text[0, len) at each occurrence of delim, using memmem so that NUL bytes are ordinary
// data. Empty parts are kept: "a,,b" with "," gives "a", "", "b", and a trailing delimiter adds a
// final empty part. Without a delimiter the whole text is one part.
UT_string **utstring_splitlen(const char *text, size_t len, const char *delim, size_t delim_len,
                              size_t *out_count)
{
    size_t scratch = 0;
    size_t &count = out_count != nullptr ? *out_count : scratch;
    count = 0;
    if (text == nullptr || len == 0)
        return nullptr;
    if (delim == nullptr)
        delim_len = 0;

    size_t room = 5;
    auto **parts = static_cast<UT_string **>(malloc(room * sizeof(UT_string *)));
    if (parts == nullptr)
        return nullptr;
    try {
        const char *p = text;
        const char *end = text + len;
        for (;;) {
            const char *hit =
                delim_len > 0
                    ? static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), delim, delim_len))
                    : nullptr;
            // Growing before each append keeps count below room; the array doubles from 5 slots to
            // 10, then 20.
            if (count == room) {
                auto **grown = static_cast<UT_string **>(realloc(parts, 2 * room * sizeof(UT_string *)));
                if (grown == nullptr)
                    throw std::bad_alloc();
                parts = grown;
                room *= 2;
            }
            auto *part = static_cast<UT_string *>(malloc(sizeof(UT_string)));
            if (part == nullptr)
                throw std::bad_alloc();
            // Zeroed before utstring_init so that freeing it after a failed init finds no wild
            // pointer.
            part->d = nullptr;
            part->n = part->i = 0;
            parts[count++] = part; // owned by the array from here on, even if the next step fails
            utstring_init(part);
            utstring_bincpy(part, p, static_cast<size_t>((hit != nullptr ? hit : end) - p));
            if (hit == nullptr)
                break;
            p = hit + delim_len;
        }
    } catch (const std::bad_alloc &) {
        // Everything built so far is freed and *out_count reads 0, so the caller sees only a null
        // result.
        utstring_freesplitres(parts, count);
        count = 0;
        return nullptr;
    }
    return parts;
}

int isTemperature(const char *text)
{
    // json_tokener_parse is not called on a null text; parse failure and null input both give 0.
    json_object *root = text != nullptr ? json_tokener_parse(text) : nullptr;
    if (root == nullptr) {
        printf("test_Json Parse JSON Failed.!!\n");
        return 0;
    }
    int result = 0;
    json_object *action = nullptr;
    const char *name = nullptr;
    if (json_object_is_type(root, json_type_object) && json_object_object_get_ex(root, "action", &action) &&
        json_object_is_type(action, json_type_string))
        name = json_object_get_string(action);
    if (name != nullptr && strcmp(name, "SetTemperature") == 0) {
        printf("strcmp == SetTemperature\n");
        result = 1;
    } else if (name != nullptr && strcmp(name, "GetTemperature") == 0) {
        printf("strcmp == GetTemperature\n");
        result = 1;
    } else {
        printf("strcmp !=\n");
    }
    // name points into the tree released here, so it must not be used after this line.
    json_object_put(root);
    return result;
}

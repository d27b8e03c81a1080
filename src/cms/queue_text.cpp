// Walks the members of the flat JSON objects on the I/O process's and the IoT
// manager's message queues with the jsmn tokenizer (128 tokens at most).
#include "cms/queue_text.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/text_utils.h" // jsmn declarations

namespace {

// Index of the first token after the value at index v (which may be an
// object or array spanning many tokens): the first one starting past its end.
int skip_value(const jsmntok_t *tok, int count, int v)
{
    int i = v + 1;
    while (i < count && tok[i].start < tok[v].end)
        ++i;
    return i;
}

} // namespace

int queue_text_walk(const char *text, std::size_t size, QueueTextMember member, void *ctx)
{
    if (text == nullptr)
        return -1;
    const std::size_t len = strnlen(text, size);
    jsmn_parser parser;
    jsmn_init(&parser);
    std::array<jsmntok_t, QUEUE_TEXT_TOKENS> tok{};
    const int r = jsmn_parse(&parser, text, len, tok.data(), tok.size());
    if (r < 0) {
        printf("Failed to parse JSON: %d\n", r);
        return -1;
    }
    if (r < 1 || tok[0].type != JSMN_OBJECT) {
        printf("Object expected\n");
        return -1;
    }
    int walked = 0;
    int i = 1;
    while (i + 1 < r) {
        const jsmntok_t &k = tok[static_cast<std::size_t>(i)];
        const jsmntok_t &v = tok[static_cast<std::size_t>(i + 1)];
        // Only the object's own members: anything past its end is not ours.
        if (k.start >= tok[0].end)
            break;
        if (member != nullptr)
            member(ctx, std::string_view(text + k.start, static_cast<std::size_t>(k.end - k.start)),
                   std::string_view(text + v.start, static_cast<std::size_t>(v.end - v.start)));
        ++walked;
        i = skip_value(tok.data(), r, i + 1);
    }
    return walked;
}

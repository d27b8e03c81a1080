// Reading the short JSON texts that the I/O process and the IoT manager put on
// their message queues: one flat object whose members are taken as text.
// Pure: no queue, no lock; the threads that receive the records call it under
// jason_mutex.
#pragma once

#include <cstddef>
#include <string_view>

/// Most tokens a queue text may have; a text with more is refused whole.
inline constexpr int QUEUE_TEXT_TOKENS = 128;

/// Receives one member of the object: its key and its value, both as they
/// stand in the text (a string without its quotes, anything else verbatim).
using QueueTextMember = void (*)(void *ctx, std::string_view key, std::string_view value);

/// Walks the members of the JSON object in text. The text ends at its first
/// zero byte or after size bytes, whichever comes first, so a record whose
/// text fills its field without a terminator is read no further than the
/// field. Members whose value is itself an object or array are handed on as
/// their whole text; their inner members are not mistaken for the object's.
/// Prints "Failed to parse JSON: %d\n" (the tokenizer's error) or "Object
/// expected\n" and returns -1 when the text is no object; else returns the
/// number of members walked.
int queue_text_walk(const char *text, std::size_t size, QueueTextMember member, void *ctx);

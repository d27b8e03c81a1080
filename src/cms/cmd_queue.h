// The CMS command queue: every producer (event loop, console, update thread,
// CMS client start) hands its work to the CMS command thread through here.
#pragma once

#include <mutex>
#include <cstddef>
#include <cstdint>
#include <semaphore.h>
#include <string_view>

/// Size of the byte ring and the largest record a consumer accepts.
inline constexpr std::size_t CMD_Q_SIZE = 4096;
inline constexpr std::size_t CMD_RECORD_MAX = 512;

/// Serialises the queue's producers. The consumer never takes it: a producer
/// waiting for room keeps it until the consumer has popped.
extern std::mutex cmd_mutex;
/// Counts records in the queue; initialised by start-up.
extern sem_t cmd_sem;

/// Initialises `cmd_sem` to 0. Prints "Init Cms Sem error!\n" and returns -1
/// on failure.
int cmd_queue_init();

/// Copies one whole CMS command record (2-byte big-endian length L, code, then
/// L bytes) into the ring. Waits in 100 ms steps while the ring has no room.
/// The caller holds `cmd_mutex`. Returns 1, or 0 for a record longer than a
/// consumer can take (it is dropped).
int push_CmdQ(const unsigned char *record);

/// Takes the oldest whole record into out (at least CMD_RECORD_MAX bytes).
/// Returns 1 when a record was taken, 0 when the ring was empty.
int pop_CmdQ(unsigned char *out);

/// Builds a record and queues it the way every producer does: under
/// `cmd_mutex`, followed by one post of `cmd_sem`. The length field is `len`
/// (bytes after the code byte: sub, text and its zero); the text, when
/// len >= 2, is copied and zero-terminated. Returns 1 when queued, 0 if not.
int queue_cms_cmd(std::uint8_t code, std::uint8_t sub, std::uint16_t len, std::string_view text = {});

/// Same, with the length field taken from the text: text length + 2.
int queue_cms_text(std::uint8_t code, std::uint8_t sub, std::string_view text);

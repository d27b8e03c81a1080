// Phone-lookup replies: arbitrary bytes as the RezoZOZ's answer. The reader
// must stay inside what arrived, fill at most the row table, and leave every
// field terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "push/push_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the bytes that arrived, in a buffer of their own so that a read
    // past them is caught.
    const std::vector<char> reply(data, data + size);
    auto rows = std::make_unique<PhoneRows>();
    int seen = 0;
    std::size_t error_at = 0;
    const int n = parse_phone_reply(reply.data(), size, *rows, &seen, &error_at);
    if (n > kPhoneRowsMax || n < -2 || (n >= 0 && n > seen) || (n == -2 && error_at > size))
        abort();
    for (const PhonePushTarget &r : *rows) {
        if (strnlen(r.ID, sizeof r.ID) == sizeof r.ID ||
            strnlen(r.PushID, sizeof r.PushID) == sizeof r.PushID ||
            strnlen(r.FCMID, sizeof r.FCMID) == sizeof r.FCMID ||
            strnlen(r.State, sizeof r.State) == sizeof r.State)
            abort();
    }
    return 0;
}

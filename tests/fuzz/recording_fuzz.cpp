// Recording converter: a video recording holds camera bytes as they came
// over the network; any file must convert without reading outside it, and
// the output must consist of start codes each followed by a NAL unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "recording_h264.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string out;
    const RecordingStats st = recording_to_h264(std::span(data, size), out);
    // Each NAL unit costs at least a start code and one byte.
    if (out.size() < st.nal_units * 5 || (st.nal_units == 0 && !out.empty()))
        std::abort();
    if (!out.empty() && out.compare(0, 4, std::string("\0\0\0\1", 4)) != 0)
        std::abort();
    return 0;
}

// low2h264: turns a video recording of the gateway ("video_<seconds>.low")
// into a raw H.264 stream that players read, so that an installer can look at
// what was recorded:
//
//   low2h264 video_1765432100.low out.h264      ("-" as output: standard output)
//   ffplay out.h264    or    ffmpeg -i out.h264 -c copy out.mp4
//
// Prints one line to standard error: entries, NAL units, skipped packets,
// fragmented units lost to gaps, and whether the file ends inside an entry.
// Exit status: 0, 1 when the input cannot be read or holds no H.264, 2 on
// wrong use.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recording_h264.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: low2h264 RECORDING OUTPUT|-\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "low2h264: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string h264;
    const RecordingStats st = recording_to_h264(file, h264);
    std::fprintf(stderr, "entries %zu, NAL units %zu, skipped %zu, lost %zu%s\n", st.entries, st.nal_units,
                 st.skipped, st.lost, st.cut ? ", last entry cut" : "");
    const std::string out_name = argv[2];
    std::FILE *out = out_name == "-" ? stdout : std::fopen(out_name.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "low2h264: cannot write %s\n", out_name.c_str());
        return 1;
    }
    const bool written = std::fwrite(h264.data(), 1, h264.size(), out) == h264.size();
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "low2h264: cannot write %s\n", out_name.c_str());
        return 1;
    }
    return st.nal_units > 0 ? 0 : 1;
}

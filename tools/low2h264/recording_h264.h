// Reads the gateway's video recordings ("video_<seconds>.low": entries of a
// 32-bit big-endian arrival time in ms, a 16-bit big-endian length n and n
// bytes of RTP) and turns their H.264 payload (single NAL units, STAP-A and
// FU-A packets) into an Annex B byte stream, the form players and probes
// read as raw ".h264". Only what the file holds is read: a cut last entry,
// bad lengths and broken RTP are counted and skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct RecordingStats {
    std::size_t entries = 0;   ///< whole entries read
    std::size_t nal_units = 0; ///< NAL units written
    std::size_t skipped = 0;   ///< packets that were not usable H.264 RTP
    std::size_t lost = 0;      ///< fragmented NAL units dropped for a gap in the sequence numbers
    bool cut = false;          ///< the file ends inside an entry
};

/// Appends the Annex B stream of every H.264 NAL unit in the recording to
/// out and returns what was found.
RecordingStats recording_to_h264(std::span<const std::uint8_t> file, std::string &out);

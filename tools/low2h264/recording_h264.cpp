// Recording file to H.264 (recording_h264.h).
#include "recording_h264.h"

#include <optional>

namespace {

// Each entry starts with a 4-byte arrival time and a 2-byte length; the time is not used here.
constexpr std::size_t kEntryHeader = 6;
constexpr std::size_t kRtpHeader = 12;
// Each emitted NAL unit is preceded by this four-byte Annex B start code.
constexpr char kStartCode[] = {0, 0, 0, 1};

enum NalType : std::uint8_t { kStapA = 24, kFuA = 28 };

std::uint16_t be16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The payload of an RTP packet, without header, CSRCs, extension and padding.
std::optional<std::span<const std::uint8_t>> rtp_payload(std::span<const std::uint8_t> pkt)
{
    if (pkt.size() < kRtpHeader || (pkt[0] >> 6) != 2)
        return std::nullopt;
    // The low 4 bits count the CSRCs, each 4 bytes long; for example, first byte 0x82 gives at =
    // 12 + 8 = 20.
    std::size_t at = kRtpHeader + 4u * (pkt[0] & 0x0F);
    // The X bit adds a 4-byte extension header whose length, in 32-bit words, sits at at+2.
    if ((pkt[0] & 0x10) != 0) {
        if (pkt.size() < at + 4)
            return std::nullopt;
        at += 4 + 4u * be16(pkt.data() + at + 2);
    }
    std::size_t end = pkt.size();
    // With the P bit set, the last byte counts the padding including itself; 0 or more than the
    // packet is rejected.
    if ((pkt[0] & 0x20) != 0) {
        const std::size_t pad = pkt.back();
        if (pad == 0 || pad > end)
            return std::nullopt;
        end -= pad;
    }
    // This also rejects an empty payload and headers or extensions running past the end.
    if (at >= end)
        return std::nullopt;
    return pkt.subspan(at, end - at);
}

// Keeps the FU-A reassembly buffer and the last sequence number across packets, so packets must be
// fed in file order.
class Depacketizer {
public:
    Depacketizer(std::string &out, RecordingStats &stats) : out_(out), stats_(stats) {}

    void packet(std::span<const std::uint8_t> pkt)
    {
        const auto payload = rtp_payload(pkt);
        if (!payload) {
            ++stats_.skipped;
            return;
        }
        const std::uint16_t seq = be16(pkt.data() + 2);
        // The uint16 cast makes 65535 followed by 0 count as no gap; the first packet is never a
        // gap.
        const bool gap = have_seq_ && seq != static_cast<std::uint16_t>(last_seq_ + 1);
        have_seq_ = true;
        last_seq_ = seq;
        // Only a half-built fragmented unit is dropped and counted as lost; complete units are
        // unaffected.
        if (gap && !fu_.empty()) {
            fu_.clear();
            ++stats_.lost;
        }
        const auto p = *payload;
        const std::uint8_t type = p[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            nal(p);
        } else if (type == kStapA) {
            // The one-byte STAP-A header is skipped.
            stap_a(p.subspan(1));
        } else if (type == kFuA) {
            fu_a(p);
        } else {
            ++stats_.skipped;
        }
    }

private:
    void nal(std::span<const std::uint8_t> unit)
    {
        out_.append(kStartCode, sizeof kStartCode);
        out_.append(reinterpret_cast<const char *>(unit.data()), unit.size());
        ++stats_.nal_units;
    }

    void stap_a(std::span<const std::uint8_t> rest)
    {
        // Each aggregated unit is a 2-byte size followed by the unit. For example, 00 03 aa bb cc
        // 00 09 writes the 3-byte unit, then stops as skipped because 9 exceeds what remains. A
        // single trailing byte is ignored.
        while (rest.size() >= 2) {
            const std::size_t n = be16(rest.data());
            if (n == 0 || n > rest.size() - 2) {
                ++stats_.skipped;
                return;
            }
            nal(rest.subspan(2, n));
            rest = rest.subspan(2 + n);
        }
    }

    void fu_a(std::span<const std::uint8_t> p)
    {
        if (p.size() < 3) {
            ++stats_.skipped;
            return;
        }
        const bool start = (p[1] & 0x80) != 0;
        const bool end = (p[1] & 0x40) != 0;
        if (start) {
            fu_.clear();
            // The rebuilt header takes F and NRI from the indicator and the type from the FU
            // header; for example, 0x7C with 0x85 gives 0x65.
            fu_.push_back(static_cast<char>((p[0] & 0xE0) | (p[1] & 0x1F)));
        } else if (fu_.empty()) {
            // Fragments are dropped silently here and are not counted.
            return; // the start of this unit was not recorded
        }
        fu_.append(reinterpret_cast<const char *>(p.data() + 2), p.size() - 2);
        if (end) {
            nal(std::span(reinterpret_cast<const std::uint8_t *>(fu_.data()), fu_.size()));
            fu_.clear();
        }
    }

    std::string &out_;
    RecordingStats &stats_;
    std::string fu_;
    bool have_seq_ = false;
    std::uint16_t last_seq_ = 0;
};

} // namespace

RecordingStats recording_to_h264(std::span<const std::uint8_t> file, std::string &out)
{
    RecordingStats stats;
    Depacketizer d(out, stats);
    while (!file.empty()) {
        // Fewer than 6 bytes left, or a length past the end, marks the file as cut; units written
        // before are kept.
        if (file.size() < kEntryHeader) {
            stats.cut = true;
            break;
        }
        const std::size_t n = be16(file.data() + 4);
        if (file.size() - kEntryHeader < n) {
            stats.cut = true;
            break;
        }
        ++stats.entries;
        // An entry with length 0 reaches packet(), where rtp_payload rejects it as skipped.
        d.packet(file.subspan(kEntryHeader, n));
        file = file.subspan(kEntryHeader + n);
    }
    return stats;
}

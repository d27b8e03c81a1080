// Recording of relayed camera video (setting AVRecord). Each RTSP relay that
// reaches its camera raises filecreate_flg; the next video packet then starts
// a new pair of files "video_<seconds>.low" / "audio_<seconds>.low" in the
// working directory, and every packet after it is appended to the video file
// as bytes 4.. of its media record: arrival time in ms (32-bit big-endian),
// packet length n (16-bit big-endian), the n bytes of the RTP packet. The
// audio file is made alongside and stays empty. tools/lowconv turns a video
// file into an H.264 stream a player reads.
//
// Runs on the video worker, the only user of the two files.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/config.h"
#include "p2p/video_ring.h"
#include "p2p/video_worker.h"

std::atomic<std::uint8_t> filecreate_flg{0};

namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File video_file;
File audio_file;

void start_files()
{
    const long now = static_cast<long>(time(nullptr));
    char video_name[32];
    char audio_name[32];
    snprintf(video_name, sizeof video_name, "video_%ld.low", now);
    snprintf(audio_name, sizeof audio_name, "audio_%ld.low", now);
    video_file.reset();
    audio_file.reset();
    video_file.reset(std::fopen(video_name, "wb"));
    if (video_file)
        printf("Creat Video file %s\n", video_name);
    else
        fprintf(stderr, "Cannot Create Video file %s\n", video_name);
    audio_file.reset(std::fopen(audio_name, "wb"));
    if (audio_file)
        printf("Creat Audio file %s\n", audio_name);
    else
        fprintf(stderr, "Cannot Create audio file %s\n", audio_name);
}

} // namespace

void record_video_packet(const MediaRecord &rec)
{
    const bool on = g_uConfig.AVRecord != 0;
    if (filecreate_flg.exchange(0) != 0 && on)
        start_files();
    if (!on || !video_file)
        return;
    const std::size_t n = (static_cast<std::size_t>(rec.bytes[8]) << 8) | rec.bytes[9];
    if (n > VIDEO_PACKET_MAX)
        return;
    // Each entry goes to the file at once: a recording stays readable up to
    // its last packet while it grows and if the gateway stops without warning.
    std::fwrite(rec.bytes.data() + 4, 1, n + 6, video_file.get());
    std::fflush(video_file.get());
}

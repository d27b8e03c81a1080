// The video worker and the start of the media rings. Record_init is called
// once at start-up; the worker lives for the whole run.
#pragma once

#include <atomic>
#include <cstdint>

struct MediaRecord;

/// Raised (set to 1) when an RTSP relay has reached its camera: the next
/// video packet starts a new pair of recording files when AVRecord is on.
extern std::atomic<std::uint8_t> filecreate_flg;

/// Zeroes the video ring's indexes and starts the video worker. Returns 0, or
/// -1 ("Init RecordV Sem error!" on standard error) when the worker cannot be
/// started.
int Record_init();

/// The video worker: takes each record off the video ring, hands it to the
/// recording and sends the packet to the session's app. Never returns.
void thread_RecordVProc();

/// Takes one record off the video ring, hands it to the recording and sends
/// its packet to the session's app. Returns false when the ring was empty.
/// Only the video worker calls it (tests stand in for the worker).
bool relay_one_video_record();

/// Recording of the video worker (AVRecord), called with every record before
/// its packet is sent to the app: starts new files when filecreate_flg is
/// raised and appends the record's entry to the video file.
void record_video_packet(const MediaRecord &rec);

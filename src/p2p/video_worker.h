// The video worker and the start of the media rings. Record_init is called
// once at start-up; the worker lives for the whole run.
#pragma once

struct MediaRecord;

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

/// Recording hook of the video worker, called with every record before its
/// packet is sent to the app.
void record_video_packet(const MediaRecord &rec);

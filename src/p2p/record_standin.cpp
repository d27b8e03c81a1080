// TEMPORARY stand-in for the recording of relayed camera video (the "AVRecord"
// option): records nothing. The recording code replaces this file.
#include "p2p/video_ring.h"
#include "p2p/video_worker.h"

void record_video_packet(const MediaRecord &) {}

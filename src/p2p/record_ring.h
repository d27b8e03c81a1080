// The byte ring shared by the RTSP and SSH command workers: records of a
// 4-byte little-endian length n, the SID byte and n data bytes, written by
// any number of producers (serialised by the ring's mutex) and taken by one
// worker without the lock. The worker's read index is its own; the write
// index it reads is published only after the record's bytes are in place.
// The storage and the indexes belong to the owner, which keeps its own names
// for them.
#pragma once

#include <atomic>
#include <mutex>
#include <semaphore>
#include <span>

class RecordRing {
public:
    /// Bytes in front of each record's data.
    static constexpr int kHeader = 5;

    RecordRing(std::span<char> storage, std::atomic<int> &write_index, std::atomic<int> &read_index,
               std::mutex &producers)
        : q_(storage), tp_(write_index), bp_(read_index), mutex_(producers)
    {
    }

    /// Largest data length a record can have (one byte of the ring stays free
    /// so that a full ring differs from an empty one).
    int max_record() const { return static_cast<int>(q_.size()) - 1 - kHeader; }

    /// Appends one record. While the ring has no room the producer waits in
    /// steps of at most 100 ms, each ended early when the worker takes a
    /// record, for max_waits * 100 ms in all (a negative value: as long as it
    /// takes). Returns 0 when queued, -1 for a record the ring can never hold
    /// (bad SID or length), -2 when the wait ran out and nothing was written.
    int push(int sid, int len, const char *data, int max_waits);

    /// Takes the oldest record: its SID into *sid and its data, followed by a
    /// zero, into buf (room for max_record() + 1 bytes). Returns the data
    /// length, or 0 when the ring is empty or holds only part of a record.
    /// Consumer only.
    int pop(int *sid, char *buf);

    /// Bytes queued now.
    int used() const;

private:
    void copy_in(int at, const void *src, int n);
    void copy_out(int at, void *dst, int n) const;

    std::span<char> q_;
    std::atomic<int> &tp_;
    std::atomic<int> &bp_;
    std::mutex &mutex_;
    // A producer waiting for room, and the worker's word that it took a record.
    std::atomic<bool> waiting_{false};
    std::counting_semaphore<> taken_{0};
};

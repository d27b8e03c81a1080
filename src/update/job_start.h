// How a job's starter hands the job to its new thread: the starter waits
// until the thread has taken the job (state 2) before it returns, and the
// job itself is never touched by the starter again, because a short job may
// already have ended and freed itself by then.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "core/detached_thread.h"

class JobStartSignal {
public:
    void raise()
    {
        std::lock_guard<std::mutex> lock(m_);
        started_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return started_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
};

/// Starts run(job, signal) on a detached thread named name. Job must be idle;
/// on success the thread owns it and job is empty. Returns 0 or -1.
template <typename Job, typename Run> int start_job_thread(const char *name, std::unique_ptr<Job> &job, Run run)
{
    if (!job || job->state.load() != 0)
        return -1;
    job->state = 1;
    auto signal = std::make_shared<JobStartSignal>();
    // std::function wants a copyable callable: the job travels as a shared
    // owner that the thread turns back into sole ownership.
    auto shared = std::make_shared<std::unique_ptr<Job>>(std::move(job));
    if (start_detached_thread(name, [shared, signal, run] { run(std::move(*shared), *signal); }) != 0) {
        job = std::move(*shared);
        job->state = 0;
        return -1;
    }
    signal->wait();
    return 0;
}

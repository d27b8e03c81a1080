// Runs the curl program for the JPush and GCM requests. The arguments go to
// the program as a vector, never through a shell: the request bodies carry
// texts from the network (message subjects, nick names, push IDs).
// The dispatcher blocks in these runs; shell_program_thread runs one aside.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/child_process.h"
#include "push/push_internal.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

void *program_thread(void *arg)
{
    std::unique_ptr<std::vector<std::string>> argv(static_cast<std::vector<std::string> *>(arg));
    run_program_repeated(*argv, kJpushOk, 3, 0);
    return nullptr;
}

} // namespace

int run_program_argv(const std::vector<std::string> &argv, std::string_view expect)
{
    if (argv.empty())
        return 0;
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    // Both output streams are read: curl -v reports on standard error.
    ChildStreams streams;
    streams.out = fds[1];
    streams.err = fds[1];
    streams.null_input = true;
    const pid_t pid = spawn_program(args.data(), streams);
    const int rc = pid < 0 ? errno : 0;
    close(fds[1]);
    std::unique_ptr<FILE, FileCloser> out(fdopen(fds[0], "r"));
    if (!out) {
        close(fds[0]);
    }
    if (rc != 0) {
        printf("cannot run %s: %s\n", args[0], strerror(rc));
        return 0;
    }
    int success = 0;
    std::array<char, 2048> line{};
    while (out && fgets(line.data(), static_cast<int>(line.size()), out.get()) != nullptr) {
        printf("fgets : %s\n", line.data());
        if (!expect.empty() && std::string_view(line.data()).find(expect) != std::string_view::npos) {
            printf(expect == kGcmOk ? "GCM message push ok\n" : "jpush message push ok\n");
            success = 1;
        }
    }
    out.reset();
    wait_program(pid);
    return success;
}

int run_program_repeated(const std::vector<std::string> &argv, std::string_view expect, int runs, int pause_s)
{
    for (int run = 0; run < runs; ++run) {
        if (run > 0 && pause_s > 0)
            sleep(static_cast<unsigned>(pause_s));
        if (run_program_argv(argv, expect) != 0)
            return 1;
    }
    return 0;
}

int shell_program_thread(std::vector<std::string> argv)
{
    std::unique_ptr<std::vector<std::string>> job;
    try {
        job = std::make_unique<std::vector<std::string>>(std::move(argv));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, program_thread, job.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return -1;
    printf("shell_program_thread : %lu\n", static_cast<unsigned long>(tid));
    job.release(); // the thread owns it now
    return 0;
}

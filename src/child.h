// Child processes with a deadline: started with their output on a pipe,
// killed by their PID and always reaped, so no path leaves one running or a
// zombie behind. Knows nothing of what the programs are.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "handles.h"

// Of a long output, the latest part kept.
inline constexpr size_t childOutputLimit = 64 * 1024;

// Milliseconds on a clock that only goes forward: the deadlines below.
int64_t monotonicMs();

struct ChildResult {
    bool started = false;  // false: the program could not be run, for `error`
    int error = 0;
    bool timedOut = false;  // killed at the deadline
    int status = -1;        // exit status when it ended by itself, else -1
    std::string output;     // stdout and stderr together, at most 64 KiB kept
};

// Runs argv[0] (looked up on PATH) with stdin on /dev/null and reads its
// output until it ends or `timeoutMs` has passed; then it is killed by its
// PID. Always reaped before this returns.
ChildResult runChild(const char *const argv[], int timeoutMs);

// One child with its output on a pipe, for a caller that reads while it
// runs. Killed by its PID and reaped when this goes out of scope.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }

    // Spawns argv[0] (looked up on PATH), stdin on /dev/null, stdout and
    // stderr on the pipe, SIGPIPE at its default. False with errno when it
    // could not be run.
    bool start(const char *const argv[]);

    // Reads into `output` until `until(output)` holds (true), or the output
    // ends or `deadline` (monotonicMs) passes (false). Of a long output the
    // latest 32 to 64 KiB (childOutputLimit) are kept.
    template <class Until>
    bool readUntil(int64_t deadline, std::string &output, Until until);

    // The exit status once it ends by itself before `deadline`; else it is
    // killed, *timedOut set, and -1.
    int finish(int64_t deadline, bool *timedOut);

    // Kills and reaps it now; nothing when it is not running.
    void stop();

private:
    pid_t pid_ = -1;
    Fd output_;
};

template <class Until>
bool Child::readUntil(int64_t deadline, std::string &output, Until until)
{
    char buffer[4096];
    while (output_) {
        if (until(output))
            return true;
        int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        struct pollfd ready = {output_.get(), POLLIN, 0};
        int n = poll(&ready, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            return false;
        if (n <= 0)
            continue;
        ssize_t got = read(output_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            output_.reset();
            break;
        }
        output.append(buffer, static_cast<size_t>(got));
        if (output.size() > childOutputLimit)
            output.erase(0, output.size() - childOutputLimit / 2);
    }
    return until(output);
}

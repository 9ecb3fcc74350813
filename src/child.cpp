/*
 * Spawns a program with its output on a pipe, then collects that output and the exit status under
 * one absolute deadline. A caller goes through start, readUntil and finish in that order; a pid_
 * above 0 marks a child still to be reaped. Past the deadline, finish falls back on stop, which
 * kills and reaps.
 */
#include "child.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pause.h"

extern char **environ;

int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 345678901 ns give 2345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool Child::start(const char *const argv[])
{
    int ends[2];
    // Close-on-exec leaves the child only the copies that dup2 makes as its stdout and stderr; a
    // stray write end would hold back the end of output.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    // The service ignores SIGPIPE; the child gets the ordinary default.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // glibc spawns with vfork semantics: no copy of the service's memory.
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        // posix_spawnp returns its error number, while runChild reads errno.
        errno = failed;
        return false;
    }
    pid_ = pid;
    output_ = std::move(readEnd);
    return true;
}

int Child::finish(int64_t deadline, bool *timedOut)
{
    while (pid_ > 0) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child ended by a signal has no exit status, hence -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        // Checked after waitpid, so a child that has already ended keeps its status even past the
        // deadline.
        if (monotonicMs() >= deadline) {
            *timedOut = true;
            stop();
            return -1;
        }
        pauseMicroseconds(10000);
    }
    return -1;
}

void Child::stop()
{
    output_.reset();
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

namespace {

bool never(const std::string &) { return false; }

}  // namespace

ChildResult runChild(const char *const argv[], int timeoutMs)
{
    ChildResult result;
    int64_t deadline = monotonicMs() + timeoutMs;
    Child child;
    if (!child.start(argv)) {
        result.error = errno;
        return result;
    }
    result.started = true;
    // The same deadline goes to both calls, so reading and waiting share timeoutMs.
    child.readUntil(deadline, result.output, never);
    result.status = child.finish(deadline, &result.timedOut);
    return result;
}

/*
 * Both pauses share one nanosleep loop, which sleeps on for the remaining time after a signal.
 */
#include "pause.h"

#include <cerrno>
#include <ctime>

namespace {

void pauseFor(struct timespec left)
{
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

void pauseSeconds(int32_t seconds) { pauseFor({seconds > 0 ? seconds : 0, 0}); }

void pauseMicroseconds(int64_t microseconds)
{
    if (microseconds <= 0)
        return;
    // 1500000 gives 1 s and 500000000 ns; nanosleep rejects 1000000000 ns or more.
    pauseFor({static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000});
}

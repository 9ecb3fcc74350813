// Pauses of the service's single thread, resumed after a signal so that they
// last as long as asked.
#pragma once

#include <cstdint>

// Whole seconds; a negative count does not pause.
void pauseSeconds(int32_t seconds);

// Microseconds; a negative count does not pause.
void pauseMicroseconds(int64_t microseconds);

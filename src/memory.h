// Allocation that never returns null: running out of memory is a fatal report.
#pragma once

#include <cstdint>

// A new block of `size` bytes, not initialised.
void *mallocOrDie(int32_t size);

// `block` (or null) resized to `size` bytes, contents kept up to the smaller size.
void *reallocOrDie(void *block, int32_t size);

// Allocation that never returns null: running out of memory is a fatal report.
#pragma once

#include <cstddef>
#include <cstdint>

// A new block of `size` bytes, not initialised.
void *mallocOrDie(int32_t size);

// `block` (or null) resized to `size` bytes, contents kept up to the smaller size.
void *reallocOrDie(void *block, int32_t size);

// `array` of `count` elements of `size` bytes (null when it has none) grown
// to `wanted` elements, the new ones zero: a new block from mallocOrDie for
// null, else reallocOrDie's, whose report a total beyond INT32_MAX bytes
// meets too.
void *growZeroed(void *array, int64_t count, int64_t wanted, size_t size);

template <typename T>
T *growZeroed(T *array, int64_t count, int64_t wanted)
{
    return static_cast<T *>(growZeroed(static_cast<void *>(array), count, wanted, sizeof(T)));
}

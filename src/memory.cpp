#include "memory.h"

#include <cstdlib>

#include "error.h"

namespace {

// realloc(block, 0) may free the block and return null, which would read as
// running out of memory; a zero-byte request gets the smallest real block.
size_t requestSize(int32_t size) { return size == 0 ? 1 : static_cast<size_t>(size); }

}  // namespace

void *mallocOrDie(int32_t size)
{
    void *block = size < 0 ? nullptr : malloc(requestSize(size));
    if (block == nullptr)
        throwError(ERROR_FATAL, "Error: Out of memory. Tried to allocate %d bytes and failed.", size);
    return block;
}

void *reallocOrDie(void *block, int32_t size)
{
    void *resized = size < 0 ? nullptr : realloc(block, requestSize(size));
    if (resized == nullptr)
        throwError(ERROR_FATAL, "Error: Out of memory. Tried to re-allocate %d bytes and failed.", size);
    return resized;
}

#include "memory.h"

#include <cstdlib>

#include "error.h"

void *mallocOrDie(int32_t size)
{
    void *block = size < 0 ? nullptr : malloc(static_cast<size_t>(size));
    if (block == nullptr)
        throwError(ERROR_FATAL, "Error: Out of memory. Tried to allocate %d bytes and failed.", size);
    return block;
}

void *reallocOrDie(void *block, int32_t size)
{
    void *resized = size < 0 ? nullptr : realloc(block, static_cast<size_t>(size));
    if (resized == nullptr)
        throwError(ERROR_FATAL, "Error: Out of memory. Tried to re-allocate %d bytes and failed.", size);
    return resized;
}

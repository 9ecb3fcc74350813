#include "memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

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
        fatalError("Error: Out of memory. Tried to allocate %d bytes and failed.", size);
    return block;
}

void *reallocOrDie(void *block, int32_t size)
{
    void *resized = size < 0 ? nullptr : realloc(block, requestSize(size));
    if (resized == nullptr)
        fatalError("Error: Out of memory. Tried to re-allocate %d bytes and failed.", size);
    return resized;
}

void *growZeroed(void *array, int64_t count, int64_t wanted, size_t size)
{
    uint64_t bytes = static_cast<uint64_t>(wanted) * size;  // callers keep `wanted` below 2^60
    int32_t request = bytes <= INT32_MAX ? static_cast<int32_t>(bytes) : -1;
    auto *grown = static_cast<unsigned char *>(array == nullptr ? mallocOrDie(request) : reallocOrDie(array, request));
    memset(grown + static_cast<size_t>(count) * size, 0, static_cast<size_t>(wanted - count) * size);
    return grown;
}

// C++ allocations (the texts and tables of std::string and std::vector) end
// with the same report as mallocOrDie, not with an uncaught std::bad_alloc
// that aborts without a line. Every form that allocates or releases is
// replaced here, not only the plain ones: a sanitizer's runtime replaces the
// forms left out with its own, which would hand its blocks to this free.
// The over-aligned forms are left whole to the runtime; nothing here uses them.
void *operator new(std::size_t size)
{
    void *block = malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        fatalError("Error: Out of memory. Tried to allocate %zu bytes and failed.", size);
    return block;
}

void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return operator new(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return operator new(size); }

void operator delete(void *block) noexcept { free(block); }
void operator delete(void *block, std::size_t) noexcept { free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { free(block); }
void operator delete[](void *block) noexcept { free(block); }
void operator delete[](void *block, std::size_t) noexcept { free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { free(block); }

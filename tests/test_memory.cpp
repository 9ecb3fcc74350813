#include "memory.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "handles.h"
#include "support.h"

using testsupport::stampRegex;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer an allocation that cannot be mapped must come back as
// null, as from the system allocator, instead of ending the process itself.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Caps the address space a little above what the process maps now, so small
// allocations still succeed and a 2 GiB one cannot.
void capAddressSpace()
{
    FileStream statm(fopen("/proc/self/statm", "r"));
    unsigned long pages = 0;
    if (!statm || fscanf(statm.get(), "%lu", &pages) != 1)
        abort();
    statm.reset();
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
    struct rlimit cap = {limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0)
        abort();
}

TEST(MemoryTest, ReallocOfNullAllocatesAndGrowingKeepsTheContent)
{
    char *block = static_cast<char *>(reallocOrDie(nullptr, 6));
    ASSERT_NE(block, nullptr);
    memcpy(block, "hello", 6);
    block = static_cast<char *>(reallocOrDie(block, 1 << 20));
    EXPECT_STREQ(block, "hello");
    // Shrinking to nothing is a resize, not running out of memory.
    block = static_cast<char *>(reallocOrDie(block, 0));
    EXPECT_NE(block, nullptr);
    free(block);
}

TEST(MemoryTest, GrowingZeroesOnlyTheNewElements)
{
    auto *array = growZeroed<int64_t>(nullptr, 0, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(array[i], 0) << i;
    for (int i = 0; i < 4; i++)
        array[i] = i + 1;
    array = growZeroed(array, 4, 4096);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(array[i], i + 1) << "kept";
    for (int i = 4; i < 4096; i++)
        ASSERT_EQ(array[i], 0) << i;
    free(array);
    // A total that the allocators' 32-bit size cannot hold is no wrap.
    EXPECT_EXIT(growZeroed<int64_t>(nullptr, 0, int64_t{1} << 30), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error: Out of memory\\. Tried to allocate -1 bytes and failed\\.\n$");
}

TEST(MemoryTest, ImpossibleSizesEndTheProcess)
{
    EXPECT_EXIT(mallocOrDie(-1), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error: Out of memory\\. Tried to allocate -1 bytes and failed\\.\n$");
    EXPECT_EXIT(reallocOrDie(nullptr, -5), testing::ExitedWithCode(1),
                std::string("^") + stampRegex +
                    "Error: Out of memory\\. Tried to re-allocate -5 bytes and failed\\.\n$");
}

// qemu-user accepts an address-space cap and ignores it (and reads it back
// as unlimited): there a 2 GiB request simply succeeds.
bool addressSpaceCapsHold()
{
    struct rlimit saved;
    if (getrlimit(RLIMIT_AS, &saved) != 0 || saved.rlim_max != RLIM_INFINITY)
        return false;
    struct rlimit probe = {RLIM_INFINITY - 1, RLIM_INFINITY};
    struct rlimit seen = {0, 0};
    bool held = setrlimit(RLIMIT_AS, &probe) == 0 && getrlimit(RLIMIT_AS, &seen) == 0 &&
                seen.rlim_cur == probe.rlim_cur;
    setrlimit(RLIMIT_AS, &saved);
    return held;
}

TEST(MemoryTest, AllocationsBeyondTheAddressSpaceEndTheProcess)
{
    if (!addressSpaceCapsHold())
        GTEST_SKIP() << "this system does not enforce address-space limits";
    EXPECT_EXIT(
        {
            capAddressSpace();
            mallocOrDie(INT32_MAX);
        },
        testing::ExitedWithCode(1),
        std::string("^") + stampRegex + "Error: Out of memory\\. Tried to allocate 2147483647 bytes and failed\\.\n$");
    EXPECT_EXIT(
        {
            capAddressSpace();
            void *block = mallocOrDie(16);
            reallocOrDie(block, INT32_MAX);
        },
        testing::ExitedWithCode(1),
        std::string("^") + stampRegex +
            "Error: Out of memory\\. Tried to re-allocate 2147483647 bytes and failed\\.\n$");
}

TEST(MemoryTest, ACppAllocationBeyondTheAddressSpaceIsTheSameReport)
{
    if (!addressSpaceCapsHold())
        GTEST_SKIP() << "this system does not enforce address-space limits";
    // Not std::bad_alloc and an abort without a line.
    EXPECT_EXIT(
        {
            capAddressSpace();
            std::string text(size_t{1} << 31, 'x');
            fprintf(stderr, "%c", text[0]);
        },
        testing::ExitedWithCode(1),
        std::string("^") + stampRegex + "Error: Out of memory\\. Tried to allocate 2147483649 bytes and failed\\.\n$");
}

// Each form pairs with its own release: under a sanitizer's allocator too,
// which replaces every form that this program does not.
TEST(MemoryTest, EveryFormOfNewPairsWithItsDelete)
{
    char *array = new char[16];
    array[15] = 'a';
    delete[] array;
    int *one = new (std::nothrow) int(7);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(*one, 7);
    delete one;
    char *arrayNothrow = new (std::nothrow) char[16];
    ASSERT_NE(arrayNothrow, nullptr);
    arrayNothrow[15] = 'b';
    delete[] arrayNothrow;
    // What std::stable_sort's buffer does.
    void *raw = ::operator new(24, std::nothrow);
    ASSERT_NE(raw, nullptr);
    ::operator delete(raw, std::nothrow);
    raw = ::operator new[](24, std::nothrow);
    ::operator delete[](raw, std::nothrow);
}

}  // namespace

/*
 * Checks keptFree against a table of storage sizes, with the keepfree setting passed through the
 * global config, which is put back at the end.
 */
#include "batch.h"

#include "books_support.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

TEST(KeptFree, TheLargerOf20MBAnd2PercentUnlessTheSettingSaysOtherwise)
{
    long saved = config.keepfree;
    constexpr uint64_t MB = uint64_t{1} << 20;
    const struct {
        // Counted in KiB, so 100 keeps 102400 bytes; -1 asks for the automatic rule, while 0 is a
        // real setting that keeps nothing.
        long keepfree;
        uint64_t total;
        uint64_t kept;
    } cases[] = {
        {-1, 1 * MB, 20 * MB},        // a storage smaller than the floor keeps all of it
        {-1, 512 * MB, 20 * MB},
        {-1, 1000 * MB, 20 * MB},     // 2 % is exactly the floor
        {-1, 8192 * MB, 8192 * MB / 50},
        {-1, 32768 * MB, 32768 * MB / 50},
        {100, 32768 * MB, 100 * 1024},
        {0, 8192 * MB, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.keepfree << " of " << c.total);
        config.keepfree = c.keepfree;
        EXPECT_EQ(keptFree(c.total), c.kept);
    }
    config.keepfree = saved;
}

}  // namespace

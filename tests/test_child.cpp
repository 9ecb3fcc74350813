#include "child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace {

TEST(RunChild, ReportsTheStatusAndOutput)
{
    const char *argv[] = {"sh", "-c", "echo out; echo err >&2; exit 3", nullptr};
    ChildResult result = runChild(argv, 5000);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "out\nerr\n");
}

TEST(RunChild, KillsAChildThatOutlivesItsTime)
{
    // It holds its output open: the deadline, not the end of the output,
    // ends the wait.
    const char *argv[] = {"sleep", "30", nullptr};
    auto began = std::chrono::steady_clock::now();
    ChildResult result = runChild(argv, 300);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, -1);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RunChild, AProgramThatIsNotThere)
{
    const char *argv[] = {"tomewick-no-such-program", nullptr};
    ChildResult result = runChild(argv, 1000);
    // The spawn says ENOENT; under qemu-user, which turns vfork into fork,
    // the child starts and exits 127 instead. Callers take both as absent.
    if (result.started) {
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 127);
    } else {
        EXPECT_EQ(result.error, ENOENT);
    }
}

}  // namespace

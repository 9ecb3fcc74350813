#include "storagelog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A real storage: a small tmpfs mounted in a mount namespace of this test's
// own process, so the owner's unmount in a USB session is a real unmount.
class StorageLogTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "a real storage needs a mount namespace: " << strerror(errno);
        storage = dir.file("onboard");
        log = storage + "/.adds/tomewick/tomewick.log";
        ASSERT_EQ(mkdir(storage.c_str(), 0755), 0);
        mountStorage();
        startStorageLog(log.c_str(), storage.c_str(), 1000);
    }
    void TearDown() override
    {
        startStorageLog(nullptr, nullptr);
        while (umount(storage.c_str()) == 0) {
        }
    }
    void mountStorage() { ASSERT_EQ(mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno); }
    void unmountStorage() { ASSERT_EQ(umount(storage.c_str()), 0) << "held: " << strerror(errno); }
    static void append(const std::string &line)
    {
        struct iovec parts[] = {{const_cast<char *>(line.data()), line.size()}, {const_cast<char *>("\n"), 1}};
        appendToStorageLog(parts, 2);
    }
    // The files of this process open on the storage.
    std::string openOnStorage() const
    {
        std::string open;
        DIR *fds = opendir("/proc/self/fd");
        for (dirent *entry = readdir(fds); entry != nullptr; entry = readdir(fds)) {
            char target[PATH_MAX] = "";
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                strncmp(target, storage.c_str(), storage.size()) == 0)
                open += std::string(target) + " ";
        }
        closedir(fds);
        return open;
    }

    TempDir dir;
    std::string storage;
    std::string log;
};

TEST_F(StorageLogTest, AppendsEachLineAndKeepsNothingOpen)
{
    // The folders are made: the owner may have removed them.
    append("first");
    EXPECT_EQ(openOnStorage(), "");
    append("second");
    EXPECT_EQ(readFile(log), "first\nsecond\n");
    EXPECT_EQ(openOnStorage(), "");
    unmountStorage();
}

TEST_F(StorageLogTest, WritesNothingWhileTheStorageIsAway)
{
    append("before");
    unmountStorage();
    append("while away");
    // The bare mount point stays empty.
    DIR *bare = opendir(storage.c_str());
    ASSERT_NE(bare, nullptr);
    int entries = 0;
    for (dirent *entry = readdir(bare); entry != nullptr; entry = readdir(bare))
        entries += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
    closedir(bare);
    EXPECT_EQ(entries, 0);
    // Back, empty (the owner deleted the log meanwhile): the next line starts it.
    mountStorage();
    append("back again");
    EXPECT_EQ(readFile(log), "back again\n");
}

// A log left on the root file system under the mount point (by anyone) is
// not the storage's.
TEST_F(StorageLogTest, LeavesAFileUnderTheBareMountPointAlone)
{
    append("on the storage");
    unmountStorage();
    ASSERT_EQ(mkdir((storage + "/.adds").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((storage + "/.adds/tomewick").c_str(), 0755), 0);
    writeFile(log, "not the storage's\n");
    append("while away");
    EXPECT_EQ(readFile(log), "not the storage's\n");
    std::string bare = log;
    mountStorage();
    append("back");
    EXPECT_EQ(readFile(log), "back\n");
    unmountStorage();
    EXPECT_EQ(readFile(bare), "not the storage's\n");
    mountStorage();
}

// The size is the file's own before each line, whoever wrote it.
TEST_F(StorageLogTest, MovesToThePreviousFileBeforeALineThatWouldPassTheLimit)
{
    struct Case {
        const char *name;
        size_t sizeBefore;  // of the log the owner left there
        size_t line;        // with its line feed
        bool moved;
    };
    const Case cases[] = {
        {"fits exactly", 900, 100, false},
        {"one byte over", 901, 100, true},
        {"an empty log and a line longer than the limit", 0, 1200, true},
        {"a full log", 1000, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        append("made");
        writeFile(log + ".1", "oldest\n");
        std::string before(c.sizeBefore, 'o');
        writeFile(log, before);
        std::string line(c.line - 1, 'n');
        append(line);
        if (c.moved) {
            EXPECT_EQ(readFile(log + ".1"), before);
            EXPECT_EQ(readFile(log), line + "\n");
        } else {
            EXPECT_EQ(readFile(log + ".1"), "oldest\n");
            EXPECT_EQ(readFile(log), before + line + "\n");
        }
    }
}

TEST_F(StorageLogTest, KeepsEveryLineAcrossTheMoves)
{
    std::string all;
    for (int n = 0; n < 40; n++) {
        std::string line = "line " + std::to_string(n) + std::string(90, '.');
        append(line);
        all += line + "\n";
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        ASSERT_LE(st.st_size, 1000);
    }
    std::string kept = readFile(log + ".1") + readFile(log);
    EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
    EXPECT_GT(kept.size() + 100, 1000u) << "moved with room left";
}

// The daemon's own lines reach it through error.h's writer: the reports and
// notes stamped as on stderr, a download's path bare.
TEST_F(StorageLogTest, TakesTheLinesTheDaemonWrites)
{
    throwError(ERROR_INFO, "a report %d", 1);
    note("a note");
    printLine("Author/Title.epub");
    clearError();
    std::string got = readFile(log);
    EXPECT_TRUE(std::regex_match(got, std::regex(std::string(testsupport::stampRegex) + "a report 1\n" +
                                                 testsupport::stampRegex + "a note\nAuthor/Title.epub\n")))
        << got;
    startStorageLog("", storage.c_str());
    note("not copied");
    EXPECT_EQ(readFile(log), got);
}

}  // namespace

#include "main.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "error.h"
#include "feed.h"
#include "support.h"
#include "xml.h"

using testsupport::logLineRegex;
using testsupport::readFile;
using testsupport::regexQuote;
using testsupport::stampRegex;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A wait that never ends would hang the test; the alarm fails it instead.
class MainTest : public testing::Test {
protected:
    void SetUp() override
    {
        alarm(30);
        clearError();
        config.pollinterval = 1;
        timestampPath = dir.file("lastupdated");
        // Set anew for each test, since several tests put paths of their own into config.
        config.timestampfile = timestampPath.c_str();
    }
    void TearDown() override
    {
        // Without this the alarm would stay pending and could end the process during a later test
        // that sets none.
        alarm(0);
        clearError();
    }

    TempDir dir;
    std::string timestampPath;
};

// ---- network readiness ----

// Runs waitForNetwork on its own thread and tells whether it has returned.
class Waiter {
public:
    Waiter(std::string name, std::string pattern)
        : name_(std::move(name)), pattern_(std::move(pattern)),
          thread_([this] {
              waitForNetwork(name_.c_str(), pattern_.c_str());
              done_ = true;
          })
    {
    }
    ~Waiter()
    {
        // Destroying a std::thread that is still joinable ends the program, so a test that leaves
        // early has to be covered here. After join() there is nothing left to do.
        if (thread_.joinable())
            thread_.join();
    }
    bool done() const { return done_; }
    void join() { thread_.join(); }

private:
    std::string name_;
    std::string pattern_;
    std::atomic<bool> done_{false};
    // Declared last so that it is initialised last: the new thread reads name_ and pattern_ and
    // writes done_, which must exist by then.
    std::thread thread_;
};

// The network wait's pauses, in seconds; each one brings the interface up.
std::vector<int32_t> pausesAsked;
std::string operstateFile;
void pauseThenUp(int32_t seconds)
{
    pausesAsked.push_back(seconds);
    writeFile(operstateFile, "up\n");
}

TEST_F(MainTest, NetworkUpReturnsAtOnce)
{
    std::filesystem::create_directory(dir.path() / "wlan0");
    operstateFile = dir.file("wlan0/operstate");
    std::string pattern = (dir.path() / "%s/operstate").string();
    pausesAsked.clear();
    writeFile(operstateFile, "up\n");
    waitForNetwork("wlan0", pattern.c_str(), pauseThenUp);
    EXPECT_TRUE(pausesAsked.empty());
    // The same wait pauses a second when the interface is not up yet.
    writeFile(operstateFile, "down\n");
    waitForNetwork("wlan0", pattern.c_str(), pauseThenUp);
    EXPECT_EQ(pausesAsked, std::vector<int32_t>{1});
}

TEST_F(MainTest, NetworkWaitLastsUntilTheStateIsExactlyUp)
{
    std::string pattern = (dir.path() / "%s/operstate").string();
    // Interfaces whose state file holds another word, and one that does not exist yet.
    std::vector<std::pair<std::string, const char *>> interfaces = {
        {"down0", "down\n"}, {"dormant0", "dormant\n"}, {"bare0", "up"}, {"extra0", "up\n\n"}, {"missing0", nullptr}};
    for (const auto &[name, state] : interfaces) {
        if (state != nullptr) {
            std::filesystem::create_directory(dir.path() / name);
            writeFile(dir.file(name + "/operstate"), state);
        }
    }

    // Held by pointer because each thread keeps the address of its Waiter, which must not move
    // while the vector grows.
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (const auto &entry : interfaces)
        waiters.push_back(std::make_unique<Waiter>(entry.first, pattern));
    // Gives a wait that wrongly accepts its state the time to return and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < waiters.size(); ++i)
        EXPECT_FALSE(waiters[i]->done()) << interfaces[i].first << " returned before it was up";

    // create_directories accepts folders that are there already, so one loop serves the existing
    // interfaces and missing0.
    for (const auto &entry : interfaces) {
        std::filesystem::create_directories(dir.path() / entry.first);
        writeFile(dir.file(entry.first + "/operstate"), "up\n");
    }
    for (auto &waiter : waiters)
        waiter->join();
}

// ---- sync timestamp ----

TEST_F(MainTest, MissingTimestampFileReadsZeroSilently)
{
    // The file may be absent alone or together with its folder; both must read as 0 without a
    // report.
    for (const char *path : {"lastupdated", "no-such-folder/lastupdated"}) {
        SCOPED_TRACE(path);
        std::string full = dir.file(path);
        config.timestampfile = full.c_str();
        testing::internal::CaptureStderr();
        EXPECT_EQ(getDeviceLastUpdatedTime(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(errorDetails.level, 0);
        EXPECT_EQ(errno, 0);
    }
}

TEST_F(MainTest, ShortAndLongTimestampFilesUseTheirFirstBytes)
{
    struct Case {
        const char *name;
        std::string content;
    };
    for (const Case &c : {Case{"empty", ""}, Case{"two bytes", std::string("\x34\x12", 2)},
                          Case{"six bytes", std::string("\x01\x02\x03\x04\x05\x06", 6)}}) {
        SCOPED_TRACE(c.name);
        writeFile(timestampPath, c.content);
        // The bytes it has are the value's first bytes in memory, the rest stay 0.
        int32_t expected = 0;
        // memcpy follows the machine's byte order: on a little-endian one the bytes 34 12 become
        // 0x1234 and the six bytes become 0x04030201. The size limit keeps the copy inside both
        // buffers.
        memcpy(&expected, c.content.data(), std::min<size_t>(c.content.size(), sizeof expected));
        testing::internal::CaptureStderr();
        EXPECT_EQ(getDeviceLastUpdatedTime(), expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(MainTest, UnreadableTimestampIsAWarningAndZero)
{
    // A folder can be opened for reading, but read() fails on it with EISDIR, so this reaches the
    // failure that comes after a successful open.
    std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    config.timestampfile = folder.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(getDeviceLastUpdatedTime(), 0);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        written, std::string(stampRegex) + "Error reading lastupdated file " + regexQuote(folder) +
                     ": Is a directory\n"))
        << written;
}

TEST_F(MainTest, StoredTimeReadsBack)
{
    // The mode check below needs a known umask; under 077, for instance, a newly created file
    // could not get 0644.
    umask(022);
    writeFile(timestampPath, "longer than four bytes");
    for (int32_t value : {1700000000, -5, 0}) {
        setDeviceLastUpdatedTime(value);
        EXPECT_EQ(readFile(timestampPath).size(), 4u);
        EXPECT_EQ(getDeviceLastUpdatedTime(), value);
    }
    unlink(timestampPath.c_str());
    setDeviceLastUpdatedTime(42);
    struct stat st;
    ASSERT_EQ(stat(timestampPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(getDeviceLastUpdatedTime(), 42);
}

TEST_F(MainTest, UnwritableTimestampEndsTheProcess)
{
    std::string missing = dir.file("no-such-folder/lastupdated");
    config.timestampfile = missing.c_str();
    EXPECT_EXIT(setDeviceLastUpdatedTime(1), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error opening lastupdated file " + regexQuote(missing) +
                    " for writing: No such file or directory\n$");
    // A folder in the way: the new file cannot take its name.
    std::string folder = dir.file("folder");
    std::filesystem::create_directories(folder + "/inside");
    config.timestampfile = folder.c_str();
    EXPECT_EXIT(setDeviceLastUpdatedTime(1), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error writing to lastupdated file " + regexQuote(folder) +
                    ": Is a directory\n$");
    // The store ran in a child process, but the folder is shared with it, so a leftover would be
    // seen here.
    EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));
}

TEST_F(MainTest, AStoreReplacesTheFileAndLeavesNoTemporary)
{
    // A hard link sees the old inode: a store that truncated in place would change it.
    writeFile(timestampPath, "old!");
    std::string link = dir.file("old-inode");
    ASSERT_EQ(::link(timestampPath.c_str(), link.c_str()), 0);
    setDeviceLastUpdatedTime(7);
    EXPECT_EQ(readFile(link), "old!");
    EXPECT_EQ(getDeviceLastUpdatedTime(), 7);
    EXPECT_FALSE(std::filesystem::exists(timestampPath + ".tmp"));
}

// ---- the server's address ----

TEST_F(MainTest, TheServerURLIsSettledOrEndsTheProcess)
{
    // The doubled slash made the root feed "//calibre/opds": the host "calibre".
    config.url = "http://127.0.0.1:8080//calibre?library_id=B\u00FCcher";
    settleServerURL();
    EXPECT_STREQ("http://127.0.0.1:8080/calibre?library_id=B%C3%BCcher", config.url);
    EXPECT_EQ(calibreBaseURL, config.url);
    CText root = URL(rootFeedReference(config.url).c_str());
    EXPECT_STREQ("http://127.0.0.1:8080/calibre/opds?library_id=B%C3%BCcher", root.get());

    for (const char *url : {"http:/127.0.0.1:8080", "127.0.0.1:8080"}) {
        config.url = url;
        EXPECT_EXIT(settleServerURL(), testing::ExitedWithCode(1),
                    logLineRegex(std::string("Error: Calibre URL '") + url +
                                 "' names no host - the entry called 'url' in section '[calibre]' of the config "
                                 "file needs the form http://host:port"));
    }
    config.url = calibreBaseURL = nullptr;
}

TEST_F(MainTest, FailedCyclesInARowBackOffUpToTheUpToDateSleep)
{
    config.aftererror = 2;
    config.afteruptodate = 120;
    // The pause starts at aftererror and doubles with each further failure: 2, 4, 8 and so on to
    // 64 for the sixth. The seventh would be 128 and is held at 120; the fortieth would no longer
    // fit 32 bits if simply doubled, and must give 120 too.
    const std::pair<int32_t, int32_t> cases[] = {{1, 2}, {2, 4}, {3, 8}, {6, 64}, {7, 120}, {40, 120}};
    for (auto [inARow, seconds] : cases)
        EXPECT_EQ(failureSleep(inARow), seconds) << inARow;
    // A retry sleep longer than the up-to-date one stays as it is.
    config.aftererror = 300;
    EXPECT_EQ(failureSleep(5), 300);
    config.aftererror = 0;
    EXPECT_EQ(failureSleep(5), 0);
}

TEST(FailureSleep, ACycleThatBroughtBooksStartsTheCountAgain)
{
    const std::tuple<int32_t, bool, int, int32_t> cases[] = {
        {0, false, 0, 0}, {4, false, 3, 0},  // a good cycle ends the count
        {0, true, 0, 1},  {4, true, 0, 5},   // a failure with nothing placed adds one
        {4, true, 1, 1},  {0, true, 7, 1},   // books came: the server answers
    };
    for (const auto &[previous, failed, arrived, next] : cases)
        EXPECT_EQ(failedInARowAfter(previous, failed, arrived), next) << previous << " " << failed << " " << arrived;
}

TEST(SearchWalk, DueOnceARunAndThenDaily)
{
    const std::tuple<time_t, time_t, bool> cases[] = {
        {-1, 0, true}, {-1, 500000, true}, {100, 100, false}, {100, 100 + 86399, false}, {100, 100 + 86400, true},
        {0, 90000, true},
    };
    for (const auto &[last, now, due] : cases)
        EXPECT_EQ(searchWalkDue(last, now), due) << last << " " << now;
}

TEST(RootSettled, OnlyAnAnswerWithinTwoSecondsOfTheCatalogueTimeIsStillChanging)
{
    const time_t updated = 1700000000;
    const std::pair<time_t, bool> cases[] = {
        {updated, false},          // the same second: a book may still join it
        {updated + 1, false},      // the time read late in its second, the Date sent in the next
        {updated + 2, false},
        {updated + 3, true},       // the library is idle: the time has settled
        {updated + 86400, true},
        {updated - 1, false},      // clocks a little apart
        {updated - 2, false},
        {updated - 3, true},       // another clock altogether: the Date says nothing
        {updated - 86400, true},
        {-1, true},                // no Date
    };
    for (auto [date, settled] : cases)
        EXPECT_EQ(rootIsSettled(updated, date), settled) << date - updated;
}

}  // namespace

/*
 * Drives the library refresh against FIFOs that stand in for Nickel's status pipe and the touch
 * device, then compares the bytes that arrive there, the settings file and the marker file with
 * what is expected. A position set in config is replayed as touch events, while a missing one is
 * learnt from events queued in the device FIFO and written to the settings. What is still owed
 * lives both in memory and in the marker file, so a test that writes the marker calls
 * loadOwedRefresh() before it asks what is owed.
 */
#include "refresh.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <linux/input.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "config.h"
#include "device_fixture.h"
#include "error.h"
#include "support.h"

using testsupport::readFile;
using testsupport::regexQuote;
using testsupport::stampRegex;
using testsupport::writeFile;

namespace {

// The owed refresh starts from this test's own marker, and none is left for the next.
class RefreshTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // The base step comes first, so that the load reads this test's marker and replaces what
        // memory still holds from an earlier test.
        loadOwedRefresh();
    }
    void TearDown() override
    {
        DeviceTest::TearDown();
        loadOwedRefresh();
    }
};

// ---- library refresh ----

using ForceLibraryUpdateTest = RefreshTest;

TEST_F(ForceLibraryUpdateTest, ReplaysTheKnownPositionBetweenTheNotices)
{
    // 0,0 is a known position as well: the learning test marks an unknown coordinate with -1, so a
    // check for non-zero would wrongly start learning here.
    for (auto [x, y] : {std::pair{250, 600}, std::pair{0, 0}}) {
        SCOPED_TRACE(testing::Message() << "position " << x << "," << y);
        // One FIFO for both the pipe and the device, so its content shows the order.
        Fifo both(dir.file("both-" + std::to_string(x)));
        config.updateX = x;
        config.updateY = y;
        forceLibraryUpdate(both.path(), both.path());

        std::string bytes = both.drain();
        std::string add = "usb plug add\n";
        std::string remove = "usb plug remove\n";
        // The notices take 13 and 16 bytes with their line feeds, so the total is 29 bytes plus
        // ten events. The ASSERT ends the test on another size, because the offsets below hold
        // only for this one.
        ASSERT_EQ(bytes.size(), add.size() + 10 * eventSize + remove.size());
        EXPECT_EQ(bytes.substr(0, add.size()), add);
        EXPECT_EQ(bytes.substr(bytes.size() - remove.size()), remove);
        std::vector<struct input_event> events = decode(bytes.substr(add.size(), 10 * eventSize));
        EXPECT_EQ(plain(events[0]), (Event{EV_ABS, ABS_Y, y}));
        EXPECT_EQ(plain(events[1]), (Event{EV_ABS, ABS_X, x}));
        EXPECT_EQ(plain(events[3]), (Event{EV_KEY, BTN_TOUCH, 1}));
        EXPECT_EQ(plain(events[8]), (Event{EV_KEY, BTN_TOUCH, 0}));
        EXPECT_EQ(config.updateX, x);
        EXPECT_EQ(config.updateY, y);
    }
}

TEST_F(ForceLibraryUpdateTest, LearnsThePressFromTheUsersTap)
{
    // xLine and yLine are the settings lines that hold the keys, counted from 1, or -1 for a key
    // without a line. In "only x" the four lines are [calibre], url=, [update] and x=250, which
    // gives xLine 4.
    struct Case {
        const char *name;
        int32_t x, y, xLine, yLine;
        std::string settings;
        std::string rewritten;
    };
    const std::string head = "[calibre]\nurl=http://127.0.0.1:8080\n";
    // A key with a line is replaced in place and keeps its plain line feed. A missing key is
    // appended under an [update] header of its own with CR LF endings, even where that section
    // already exists.
    for (const Case &c : {
             Case{"unknown", -1, -1, -1, -1, head, head + "[update]\r\nx=123\r\ny=456\r\n"},
             // Only "x" in the settings: still learnt, both replaced.
             Case{"only x", 250, -1, 4, -1, head + "[update]\nx=250\n",
                  head + "[update]\nx=123\n[update]\r\ny=456\r\n"},
         }) {
        SCOPED_TRACE(c.name);
        std::string settings = dir.file(std::string(c.name) + ".ini");
        writeFile(settings, c.settings);
        setenv("TOMEWICK_CONFIG", settings.c_str(), 1);
        config.updateX = c.x;
        config.updateY = c.y;
        config.updateXLine = c.xLine;
        config.updateYLine = c.yLine;

        Fifo pipe(dir.file(std::string(c.name) + "-pipe"));
        Fifo device(dir.file(std::string(c.name) + "-event1"));
        // A release before the press and a second press before the release are
        // skipped; what follows the release is left for Nickel.
        device.put(
            encode(report(1, 1, 0) + report(123, 456, 1) + report(999, 999, 1) + report(124, 457, 0) + sentinel()));
        forceLibraryUpdate(pipe.path(), device.path());

        EXPECT_EQ(pipe.drain(), "usb plug add\nusb plug remove\n");
        EXPECT_EQ(device.drain(), encode(sentinel())) << "learn mode must write no events";
        // The first press decides: 123,456 is kept, neither the second press at 999,999 nor the
        // release at 124,457.
        EXPECT_EQ(config.updateX, 123);
        EXPECT_EQ(config.updateY, 456);
        EXPECT_EQ(readFile(settings), c.rewritten);
        // Written at the release and not again after the unplug notice.
        EXPECT_EQ(readFile(settings + ".bak"), c.settings);
        EXPECT_FALSE(updateCoOrdsPending());
    }
    unsetenv("TOMEWICK_CONFIG");
}

TEST_F(ForceLibraryUpdateTest, WithoutNickelNoNoticeNoTapAndTheRefreshStaysOwed)
{
    std::string pipe = dir.file("nickel-hardware-status");  // Nickel stopped: no FIFO
    Fifo device(dir.file("event1"));
    config.updateX = 300;
    config.updateY = 700;
    oweRefresh(2);
    testing::internal::CaptureStderr();
    // Starts as true, so the check below passes only if the call really returned false.
    bool refreshed = true;
    WITHIN_DEADLINE(refreshed = forceLibraryUpdate(pipe.c_str(), device.path()));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(device.drain(), "") << "no tap into another program";
    EXPECT_FALSE(testsupport::exists(pipe));
    EXPECT_EQ(owedRefresh(), Owed::refresh);
    EXPECT_EQ(readFile(refreshMarkerPath()), "refresh 2\n") << "owed across a restart";
    // Stands for the restart: the load takes the state from the marker, so the count of 2 must
    // have come from the file.
    loadOwedRefresh();
    EXPECT_EQ(owedBooks(), 2) << "the count for the toast survives the restart";

    // Nickel is back: the refresh happens and nothing is owed any more.
    Fifo nickel(pipe);
    EXPECT_TRUE(forceLibraryUpdate(nickel.path(), device.path()));
    EXPECT_EQ(nickel.drain(), "usb plug add\nusb plug remove\n");
    EXPECT_EQ(device.drain().size(), 10 * eventSize);
    EXPECT_EQ(owedRefresh(), Owed::nothing);
    EXPECT_FALSE(testsupport::exists(refreshMarkerPath()));
    clearError();
}

TEST_F(ForceLibraryUpdateTest, AnUnplugOwedByAKilledRunComesFirst)
{
    // A run killed between the notices left Nickel in its USB-connected state.
    writeFile(refreshMarkerPath(), "unplug\n");
    loadOwedRefresh();
    EXPECT_EQ(owedRefresh(), Owed::unplug);
    Fifo both(dir.file("both"));
    config.updateX = 300;
    config.updateY = 700;
    // Settling sends the unplug notice alone and lowers the debt from unplug to refresh instead of
    // clearing it.
    EXPECT_TRUE(settleOwedUnplug(both.path()));
    EXPECT_EQ(both.drain(), "usb plug remove\n");
    EXPECT_EQ(owedRefresh(), Owed::refresh) << "its books still want a refresh";
    EXPECT_EQ(readFile(refreshMarkerPath()), "refresh 0\n") << "an older run's marker has no count";

    // The marker says "unplug" from before the plug-in notice to after the unplug.
    writeFile(refreshMarkerPath(), "unplug\n");
    loadOwedRefresh();
    // The refresh settles the owed unplug by itself before its own plug-in notice, so the FIFO
    // holds remove, add, ten events and the final remove.
    EXPECT_TRUE(forceLibraryUpdate(both.path(), both.path()));
    std::string bytes = both.drain();
    std::string head = "usb plug remove\nusb plug add\n";
    ASSERT_EQ(bytes.size(), head.size() + 10 * eventSize + 16);
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(bytes.substr(bytes.size() - 16), "usb plug remove\n");
    EXPECT_FALSE(testsupport::exists(refreshMarkerPath()));
}

// The marker is read back within bounds: anything but what a run writes owes
// one refresh for books unknown, and a count at the top saturates.
TEST_F(ForceLibraryUpdateTest, ReadsTheMarkerWithinBounds)
{
    const struct {
        const char *name;
        std::string marker;
        Owed owed;
        int books;
        std::string afterOneMore;  // the marker once oweRefresh(1) ran
    } cases[] = {
        {"Refresh", "refresh 3\n", Owed::refresh, 3, "refresh 4\n"},
        {"Unplug", "unplug 2\n", Owed::unplug, 2, "unplug 3\n"},
        {"OlderRunWithoutCount", "refresh\n", Owed::refresh, 0, "refresh 1\n"},
        {"WithoutLineFeed", "unplug 5", Owed::unplug, 5, "unplug 6\n"},
        {"LargestCountSaturates", "refresh 2147483647\n", Owed::refresh, 2147483647, "refresh 2147483647\n"},
        {"CountBeyondAnInt", "unplug 2147483648\n", Owed::refresh, 0, "refresh 1\n"},
        {"TwentyDigits", "refresh 99999999999999999999\n", Owed::refresh, 0, "refresh 1\n"},
        {"NegativeCount", "unplug -4\n", Owed::refresh, 0, "refresh 1\n"},
        {"SignedCount", "refresh +4\n", Owed::refresh, 0, "refresh 1\n"},
        {"TrailingBytes", "refresh 12abc\n", Owed::refresh, 0, "refresh 1\n"},
        {"TwoBlanks", "unplug  3\n", Owed::refresh, 0, "refresh 1\n"},
        {"TwoLines", "refresh 3\n\n", Owed::refresh, 0, "refresh 1\n"},
        {"LongerWord", "unplugged 3\n", Owed::refresh, 0, "refresh 1\n"},
        {"Empty", "", Owed::refresh, 0, "refresh 1\n"},
        {"Garbage", "\x01\xff", Owed::refresh, 0, "refresh 1\n"},
    };
    // A malformed marker becomes a refresh even if it begins with unplug: "unplug -4" loads as
    // Owed::refresh with 0 books, and one more book turns the file into "refresh 1".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(refreshMarkerPath(), c.marker);
        loadOwedRefresh();
        EXPECT_EQ(owedRefresh(), c.owed);
        EXPECT_EQ(owedBooks(), c.books);
        // Adding a book raises the count but keeps the kind, so "unplug 2" becomes "unplug 3" and
        // not a refresh.
        oweRefresh(1);
        EXPECT_EQ(owedRefresh(), c.owed);
        // The count is clamped before the 1 is added, so the largest int does not overflow here:
        // min(2147483647, 2147483646) + 1 is 2147483647 again, while 3 gives 4.
        EXPECT_EQ(owedBooks(), std::min(c.books, 2147483646) + 1);
        EXPECT_EQ(readFile(refreshMarkerPath()), c.afterOneMore);
    }
}

// Confirming the connection makes Nickel unmount the storage that holds the
// settings: the position reaches the file once it is mounted again.
TEST_F(ForceLibraryUpdateTest, WritesThePositionBackOnceTheStorageReturns)
{
    std::string folder = dir.file("onboard");
    std::string away = dir.file("onboard.away");
    std::filesystem::create_directory(folder);
    std::string settings = folder + "/tomewick.ini";
    const std::string before = "[calibre]\nurl=http://127.0.0.1:8080\n";
    writeFile(settings, before);
    setenv("TOMEWICK_CONFIG", settings.c_str(), 1);
    clearError();

    Fifo pipe(dir.file("pipe"));
    Fifo device(dir.file("event1"));
    device.put(encode(report(123, 456, 1) + report(123, 456, 0)));
    // Renaming the folder stands for the unmount: the settings path then fails to open with
    // ENOENT. It has to happen after the file is written and before the refresh starts.
    ASSERT_EQ(rename(folder.c_str(), away.c_str()), 0);
    std::thread mountAgain([&] {
        // The delay must outlast the first attempt to write, since the log below expects a failed
        // open, and must end while forceLibraryUpdate() is still trying.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        rename(away.c_str(), folder.c_str());
    });
    testing::internal::CaptureStderr();
    forceLibraryUpdate(pipe.path(), device.path());
    std::string log = testing::internal::GetCapturedStderr();
    // The thread uses the test's local strings by reference and must end before they do;
    // destroying a std::thread that is still joinable would also terminate the process.
    mountAgain.join();

    EXPECT_EQ(pipe.drain(), "usb plug add\nusb plug remove\n");
    EXPECT_EQ(readFile(settings), before + "[update]\r\nx=123\r\ny=456\r\n");
    EXPECT_EQ(readFile(settings + ".bak"), before);
    EXPECT_FALSE(updateCoOrdsPending());
    EXPECT_EQ(errorDetails.level, ERROR_INFO);
    // regex_match() has to consume the whole log, so exactly one failed open and one successful
    // write may be reported, however many attempts lay between them.
    EXPECT_TRUE(std::regex_match(log, std::regex(std::string(stampRegex) + "Error opening configuration file " +
                                                 regexQuote(settings) + ": No such file or directory\n" + stampRegex +
                                                 "Wrote tap position x=123 y=456 to configuration "
                                                 "file " +
                                                 regexQuote(settings) + "\n")))
        << log;
    unsetenv("TOMEWICK_CONFIG");
    clearError();
}

}  // namespace

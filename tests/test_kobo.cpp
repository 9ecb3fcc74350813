/*
 * Exercises the device side of a Kobo program through FIFOs and plain files in a temporary folder
 * instead of the real status pipe and touch screen. The USB tests read back what fakeUSB writes,
 * the tap tests decode the records fakeTap writes, and the capture tests queue encoded records for
 * getTap and waitForTap. Successful captures have a sentinel queued behind the expected report, so
 * what is left in the FIFO shows where reading stopped. Failures that end the process run in a
 * child through EXPECT_EXIT, which matches both the exit code and stderr.
 */
#include "kobo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <linux/input.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// Puts seconds and microseconds on one scale, so that stamps compare across the edge of a second:
// 5 s and 20 us give 5000020. The widening comes before the multiplication, which a 32-bit seconds
// value would overflow.
long long micros(const struct input_event &raw)
{
    return static_cast<long long>(raw.input_event_sec) * 1000000 + raw.input_event_usec;
}

using KoboTest = DeviceTest;

// ---- hardware-status pipe ----

using FakeUSBTest = KoboTest;

TEST_F(FakeUSBTest, EachNoticeIsOneLineThroughItsOwnOpening)
{
    std::string path = dir.file("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A reader without a writer: read() then gives 0 only once every writer has closed.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK also lets this open return with no writer present. A blocking one would wait for
    // ever, since the writer is this same thread, further down.
    ASSERT_GE(reader, 0);

    for (const char *action : {"add", "remove"}) {
        SCOPED_TRACE(action);
        fakeUSB(action, path.c_str());
        char buffer[64];
        ssize_t n = read(reader, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), std::string("usb plug ") + action + "\n");
        // A read() that succeeds leaves errno alone, so it is cleared to keep an older error out
        // of the message. A writer still open would give -1 with EAGAIN here instead of 0.
        errno = 0;
        EXPECT_EQ(read(reader, buffer, sizeof buffer), 0) << "pipe still held open: " << strerror(errno);
    }
    close(reader);
}

// Without Nickel at the pipe nothing is written, created or waited for: a
// FIFO without a reader would block a plain open for ever, and a missing one
// would become a regular file.
TEST_F(FakeUSBTest, WithoutNickelReadingNothingIsWrittenAndOneWarningSaysWhy)
{
    std::string fifo = dir.file("no-reader");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string file = dir.file("regular");
    writeFile(file, "Nickel's old file");
    std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    struct Case {
        std::string path;
        const char *reason;
    };
    for (const Case &c : {Case{fifo, "nothing reads it"}, Case{dir.file("missing"), "it is not there"},
                          Case{file, "it is not a pipe"}, Case{folder, "it is not a pipe"}}) {
        SCOPED_TRACE(c.path);
        // Without this the level checked below could be a leftover of the case before.
        clearError();
        testing::internal::CaptureStderr();
        bool written = true;
        WITHIN_DEADLINE(written = fakeUSB("add", c.path.c_str()));
        // The second notice is sent only if the first returned false, and a true from the first is
        // kept, so a false at the end speaks for both.
        WITHIN_DEADLINE(written = written || fakeUSB("remove", c.path.c_str()));
        // Replaces any pending alarm with one 30 seconds from here, so a hang in the rest of the
        // round still ends the process.
        alarm(30);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(written);
        // regex_match has to consume the whole log, so a second warning from the "remove" notice
        // would fail the match.
        EXPECT_TRUE(std::regex_match(log, std::regex(std::string(stampRegex) + "Nickel is not reading " +
                                                     regexQuote(c.path) + " \\(" + c.reason +
                                                     "\\): library refresh postponed to the next cycle\n")))
            << "one line for both notices: " << log;
        EXPECT_EQ(errorDetails.level, ERROR_WARNING);
        // Reading again lets the next absence be told.
        Fifo back(dir.file("back"));
        EXPECT_TRUE(fakeUSB("add", back.path()));
        // The next round makes its FIFO under this same name, and a FIFO cannot be created over an
        // existing one.
        unlink(back.path());
    }
    EXPECT_FALSE(testsupport::exists(dir.file("missing")));
    EXPECT_EQ(readFile(file), "Nickel's old file");
    clearError();
}

TEST_F(FakeUSBTest, UnopenablePipeEndsTheProcess)
{
    // A regular file in the place of a folder makes the open fail with ENOTDIR. That is none of
    // the absent-reader cases above, so fakeUSB exits instead of warning and returning false.
    writeFile(dir.file("file"), "");
    std::string path = dir.file("file/pipe");
    EXPECT_EXIT(fakeUSB("add", path.c_str()), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error opening hardware status pipe " + regexQuote(path) +
                    " for writing: Not a directory\n$");
}

// ---- synthetic touch events ----

using FakeTapTest = KoboTest;

TEST_F(FakeTapTest, WritesAPressAndALaterReleaseReport)
{
    for (auto [x, y] : {std::pair{250, 600}, std::pair{0, 0}}) {
        SCOPED_TRACE(testing::Message() << "at " << x << "," << y);
        Fifo device(dir.file("event1-" + std::to_string(x)));
        struct timeval before;
        gettimeofday(&before, nullptr);
        fakeTap(x, y, device.path());

        std::string bytes = device.drain();
        // Two reports of five records each. This has to be an ASSERT, because the stamps of
        // events[0] to events[9] are read below.
        ASSERT_EQ(bytes.size(), 10 * eventSize);
        std::vector<struct input_event> events = decode(bytes);
        std::vector<Event> written;
        for (const auto &raw : events)
            written.push_back(plain(raw));
        // The order counts too, Y before X. Both reports carry the same point and differ in
        // pressure and BTN_TOUCH; the stamps are compared separately below.
        std::vector<Event> expected = {
            {EV_ABS, ABS_Y, y}, {EV_ABS, ABS_X, x}, {EV_ABS, ABS_PRESSURE, 100}, {EV_KEY, BTN_TOUCH, 1},
            {EV_SYN, SYN_REPORT, 0},
            {EV_ABS, ABS_Y, y}, {EV_ABS, ABS_X, x}, {EV_ABS, ABS_PRESSURE, 0},   {EV_KEY, BTN_TOUCH, 0},
            {EV_SYN, SYN_REPORT, 0},
        };
        EXPECT_EQ(written, expected);

        long long press = micros(events[0]);
        long long release = micros(events[5]);
        // The records of one report share one stamp. Index i is a press record and 5 + i its
        // counterpart in the release, so i = 4 compares the two closing SYN_REPORTs.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(micros(events[i]), press) << "press event " << i;
            EXPECT_EQ(micros(events[5 + i]), release) << "release event " << i;
        }
        EXPECT_GE(press, static_cast<long long>(before.tv_sec) * 1000000 + before.tv_usec);
        EXPECT_GE(release - press, 1000) << "the release must be stamped after the 1 ms pause";
    }
}

TEST_F(FakeTapTest, UnusableDeviceEndsTheProcess)
{
    struct timeval now = {0, 0};
    std::string missing = dir.file("missing/event1");
    EXPECT_EXIT(fakeInput(&now, EV_SYN, SYN_REPORT, 0, missing.c_str()), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error opening input device " + regexQuote(missing) +
                    " for writing: No such file or directory\n$");
    // /dev/full can be opened for writing but fails each write with ENOSPC, so this reaches the
    // write error that a missing path cannot.
    EXPECT_EXIT(fakeInput(&now, EV_SYN, SYN_REPORT, 0, "/dev/full"), testing::ExitedWithCode(1),
                std::string("^") + stampRegex +
                    "Error writing to input device /dev/full: No space left on device\n$");
}

// ---- capturing a touch ----

struct GetTapCase {
    // Becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char *name;
    // Without that report getTap would read on into the sentinel.
    std::vector<Event> events;  // a complete report must end them
    // Listed as x, y, pressure, touch: {9, 2, 3, 1} is the point 9,2 at pressure 3 with the touch
    // down.
    Tap expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// struct's raw bytes.
void PrintTo(const GetTapCase &c, std::ostream *os) { *os << c.name; }


class GetTapTest : public KoboTest, public testing::WithParamInterface<GetTapCase> {};

TEST_P(GetTapTest, ReturnsTheFirstCompleteReportAndLeavesTheRestUnread)
{
    const GetTapCase &c = GetParam();
    Fifo device(dir.file("event1"));
    // Everything is queued before getTap starts, so no second thread has to write while it reads.
    device.put(encode(c.events + sentinel()));

    Tap tap = getTap(device.path());
    EXPECT_EQ(tap.x, c.expected.x);
    EXPECT_EQ(tap.y, c.expected.y);
    EXPECT_EQ(tap.pressure, c.expected.pressure);
    EXPECT_EQ(tap.touch, c.expected.touch);
    // A reader that fetched more than it needed would have swallowed part of the sentinel, and one
    // that stopped early would leave extra records in front of it.
    EXPECT_EQ(device.drain(), encode(sentinel())) << "getTap read past its report";
}

// A report is complete when X, Y, pressure and touch have all been seen by the time an EV_SYN
// record comes; otherwise the marks are dropped and reading goes on. In MarksClearedAfterPartial
// the first report has X and Y and the second pressure and touch: marks carried over would give 1,
// 2, 3, 1 instead of the wanted 50, 60, 0, 0. The helper report() gives pressure 80 for touch 1
// and 0 for touch 0.
INSTANTIATE_TEST_SUITE_P(
    Reports, GetTapTest,
    testing::Values(
        GetTapCase{"Complete", report(10, 20, 1), {10, 20, 80, 1}},
        GetTapCase{"AnyOrder",
                   {{EV_KEY, BTN_TOUCH, 0}, {EV_ABS, ABS_PRESSURE, 0}, {EV_ABS, ABS_Y, 4}, {EV_ABS, ABS_X, 3},
                    {EV_SYN, SYN_REPORT, 0}},
                   {3, 4, 0, 0}},
        GetTapCase{"NoTouchIsDiscarded",
                   std::vector<Event>{{EV_ABS, ABS_X, 1}, {EV_ABS, ABS_Y, 2}, {EV_ABS, ABS_PRESSURE, 3},
                                      {EV_SYN, SYN_REPORT, 0}} +
                       report(30, 40, 1),
                   {30, 40, 80, 1}},
        // A partial report's marks must not carry over into the next report.
        GetTapCase{"MarksClearedAfterPartial",
                   std::vector<Event>{{EV_ABS, ABS_X, 1}, {EV_ABS, ABS_Y, 2}, {EV_SYN, SYN_REPORT, 0},
                                      {EV_ABS, ABS_PRESSURE, 3}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0}} +
                       report(50, 60, 0),
                   {50, 60, 0, 0}},
        GetTapCase{"XTwiceKeepsTheLater",
                   {{EV_ABS, ABS_X, 1}, {EV_ABS, ABS_Y, 2}, {EV_ABS, ABS_X, 9}, {EV_ABS, ABS_PRESSURE, 3},
                    {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0}},
                   {9, 2, 3, 1}},
        GetTapCase{"OtherSynCodeCompletes",
                   {{EV_ABS, ABS_X, 5}, {EV_ABS, ABS_Y, 6}, {EV_ABS, ABS_PRESSURE, 7}, {EV_KEY, BTN_TOUCH, 1},
                    {EV_SYN, SYN_MT_REPORT, 0}},
                   {5, 6, 7, 1}},
        GetTapCase{"OtherSynCodeDiscards",
                   std::vector<Event>{{EV_ABS, ABS_X, 1}, {EV_ABS, ABS_Y, 2}, {EV_ABS, ABS_PRESSURE, 3},
                                      {EV_SYN, SYN_DROPPED, 0}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0}} +
                       report(70, 80, 1),
                   {70, 80, 80, 1}},
        // Neither a mark nor the end of a report: other types, other keys,
        // multi-touch and other absolute codes.
        GetTapCase{"OthersAreIgnored",
                   std::vector<Event>{{EV_ABS, ABS_X, 1}, {EV_ABS, ABS_Y, 2}, {EV_ABS, ABS_PRESSURE, 3},
                                      {EV_KEY, BTN_TOOL_FINGER, 1}, {EV_ABS, ABS_MT_POSITION_X, 4},
                                      {EV_ABS, ABS_Z, 5}, {EV_MSC, MSC_SCAN, 6}, {EV_SYN, SYN_REPORT, 0},
                                      {EV_ABS, ABS_X, 11}, {EV_MSC, MSC_SCAN, 0}, {EV_ABS, ABS_Y, 12},
                                      {EV_ABS, ABS_MT_TRACKING_ID, -1}, {EV_ABS, ABS_PRESSURE, 13},
                                      {EV_LED, 0, 1}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0}},
                   {11, 12, 13, 1}}),
    [](const testing::TestParamInfo<GetTapCase> &param) { return param.param.name; });

TEST_F(KoboTest, WaitForTapSkipsReportsOfTheOtherState)
{
    struct Case {
        int32_t touch;
        std::vector<Event> events;
        int32_t x;
    };
    // Two complete reports of the other state come first, so taking the first complete one would
    // give x 1 or 5 where 10 or 7 is wanted.
    for (const Case &c : {Case{1, report(1, 1, 0) + report(2, 2, 0) + report(10, 11, 1), 10},
                          Case{0, report(5, 5, 1) + report(6, 6, 1) + report(7, 8, 0), 7}}) {
        SCOPED_TRACE(testing::Message() << "waiting for touch " << c.touch);
        Fifo device(dir.file("event1-" + std::to_string(c.touch)));
        device.put(encode(c.events + sentinel()));
        Tap tap = waitForTap(c.touch, device.path());
        EXPECT_EQ(tap.touch, c.touch);
        EXPECT_EQ(tap.x, c.x);
        // The skipped reports are used up as well; just the sentinel stays behind.
        EXPECT_EQ(device.drain(), encode(sentinel()));
    }
}

TEST_F(KoboTest, GetTapEndsTheProcessWhenTheDeviceFails)
{
    std::string missing = dir.file("missing");
    EXPECT_EXIT(WITHIN_DEADLINE(getTap(missing.c_str())), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error opening input device " + regexQuote(missing) +
                    ": No such file or directory\n$");

    struct Case {
        const char *name;
        std::string content;
    };
    std::string whole = encode(report(1, 2, 1));
    // Each file ends before a report is complete. "cut" lacks the second half of its closing
    // record. "partial" keeps 16 bytes of a lone X record, which is less than a record where
    // input_event has 24 bytes, as on 64-bit Linux.
    for (const Case &c : {Case{"empty", ""},
                          Case{"cut", whole.substr(0, whole.size() - eventSize / 2)},
                          Case{"partial", encode({{EV_ABS, ABS_X, 1}}).substr(0, 16)}}) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        writeFile(path, c.content);
        // End of file is no error to read(), which leaves errno at 0, and that is why the message
        // ends in "Success".
        EXPECT_EXIT(WITHIN_DEADLINE(getTap(path.c_str())), testing::ExitedWithCode(1),
                    std::string("^") + stampRegex + "Error reading from input device " + regexQuote(path) +
                        ": Success\n$");
    }
    // A folder can be opened for reading, so the failure comes from read() with EISDIR and gives
    // the reading message, not the opening one.
    EXPECT_EXIT(WITHIN_DEADLINE(getTap(dir.path().c_str())), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error reading from input device " +
                    regexQuote(dir.path().string()) + ": Is a directory\n$");
}

}  // namespace

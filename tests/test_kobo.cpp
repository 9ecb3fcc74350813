#include "kobo.h"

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
#include "error.h"
#include "support.h"

using testsupport::readFile;
using testsupport::regexQuote;
using testsupport::stampRegex;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

constexpr size_t eventSize = sizeof(struct input_event);

struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

bool operator==(const Event &a, const Event &b)
{
    return a.type == b.type && a.code == b.code && a.value == b.value;
}

void PrintTo(const Event &e, std::ostream *os)
{
    *os << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}

std::string encode(const std::vector<Event> &events)
{
    std::string bytes;
    for (const Event &e : events) {
        struct input_event raw;
        memset(&raw, 0, sizeof raw);
        raw.type = e.type;
        raw.code = e.code;
        raw.value = e.value;
        bytes.append(reinterpret_cast<const char *>(&raw), sizeof raw);
    }
    return bytes;
}

std::vector<struct input_event> decode(const std::string &bytes)
{
    std::vector<struct input_event> events(bytes.size() / eventSize);
    memcpy(events.data(), bytes.data(), events.size() * eventSize);
    return events;
}

Event plain(const struct input_event &raw) { return {raw.type, raw.code, raw.value}; }

long long micros(const struct input_event &raw)
{
    return static_cast<long long>(raw.input_event_sec) * 1000000 + raw.input_event_usec;
}

// One whole report as the touch device sends it.
std::vector<Event> report(int32_t x, int32_t y, int32_t touch)
{
    return {{EV_ABS, ABS_X, x},
            {EV_ABS, ABS_Y, y},
            {EV_ABS, ABS_PRESSURE, touch ? 80 : 0},
            {EV_KEY, BTN_TOUCH, touch},
            {EV_SYN, SYN_REPORT, 0}};
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A FIFO that the test holds open for reading and writing, so the code under
// test can open either end without blocking and reopen it as often as it likes;
// whatever it leaves unread (or writes) stays in the FIFO for the test to see.
class Fifo {
public:
    explicit Fifo(std::string path) : path_(std::move(path))
    {
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK);
        if (fd_ < 0)
            throw std::runtime_error("opening the FIFO failed");
    }
    ~Fifo() { close(fd_); }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    const char *path() const { return path_.c_str(); }
    void put(const std::string &bytes) const
    {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything in the FIFO now, without waiting.
    std::string drain() const
    {
        std::string all;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return all;
            all.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// A fault in the code under test would leave it blocked on a FIFO for ever;
// the alarm turns that into a failed test. A death-test child does not inherit
// the alarm, so it arms its own.
#define WITHIN_DEADLINE(statement) \
    {                              \
        alarm(5);                  \
        statement;                 \
    }

class KoboTest : public testing::Test {
protected:
    void SetUp() override
    {
        alarm(30);
        timestampPath = dir.file("lastupdated");
        config.timestampfile = timestampPath.c_str();
        loadOwedRefresh();
        config.updateX = -1;
        config.updateY = -1;
        config.updateXLine = -1;
        config.updateYLine = -1;
        config.delay = 0;
    }
    void TearDown() override
    {
        alarm(0);
        config.timestampfile = "/etc/tomewick/lastupdated";
        loadOwedRefresh();
    }

    TempDir dir;
    std::string timestampPath;
};

// ---- hardware-status pipe ----

using FakeUSBTest = KoboTest;

TEST_F(FakeUSBTest, EachNoticeIsOneLineThroughItsOwnOpening)
{
    std::string path = dir.file("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A reader without a writer: read() then gives 0 only once every writer has closed.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    for (const char *action : {"add", "remove"}) {
        SCOPED_TRACE(action);
        fakeUSB(action, path.c_str());
        char buffer[64];
        ssize_t n = read(reader, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), std::string("usb plug ") + action + "\n");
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
        clearError();
        testing::internal::CaptureStderr();
        bool written = true;
        WITHIN_DEADLINE(written = fakeUSB("add", c.path.c_str()));
        WITHIN_DEADLINE(written = written || fakeUSB("remove", c.path.c_str()));
        alarm(30);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(written);
        EXPECT_TRUE(std::regex_match(log, std::regex(std::string(stampRegex) + "Nickel is not reading " +
                                                     regexQuote(c.path) + " \\(" + c.reason +
                                                     "\\): library refresh postponed to the next cycle\n")))
            << "one line for both notices: " << log;
        EXPECT_EQ(errorDetails.level, ERROR_WARNING);
        // Reading again lets the next absence be told.
        Fifo back(dir.file("back"));
        EXPECT_TRUE(fakeUSB("add", back.path()));
        unlink(back.path());
    }
    EXPECT_FALSE(testsupport::exists(dir.file("missing")));
    EXPECT_EQ(readFile(file), "Nickel's old file");
    clearError();
}

TEST_F(FakeUSBTest, UnopenablePipeEndsTheProcess)
{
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
        ASSERT_EQ(bytes.size(), 10 * eventSize);
        std::vector<struct input_event> events = decode(bytes);
        std::vector<Event> written;
        for (const auto &raw : events)
            written.push_back(plain(raw));
        std::vector<Event> expected = {
            {EV_ABS, ABS_Y, y}, {EV_ABS, ABS_X, x}, {EV_ABS, ABS_PRESSURE, 100}, {EV_KEY, BTN_TOUCH, 1},
            {EV_SYN, SYN_REPORT, 0},
            {EV_ABS, ABS_Y, y}, {EV_ABS, ABS_X, x}, {EV_ABS, ABS_PRESSURE, 0},   {EV_KEY, BTN_TOUCH, 0},
            {EV_SYN, SYN_REPORT, 0},
        };
        EXPECT_EQ(written, expected);

        long long press = micros(events[0]);
        long long release = micros(events[5]);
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
    EXPECT_EXIT(fakeInput(&now, EV_SYN, SYN_REPORT, 0, "/dev/full"), testing::ExitedWithCode(1),
                std::string("^") + stampRegex +
                    "Error writing to input device /dev/full: No space left on device\n$");
}

// ---- capturing a touch ----

struct GetTapCase {
    const char *name;
    std::vector<Event> events;  // a complete report must end them
    Tap expected;
};

void PrintTo(const GetTapCase &c, std::ostream *os) { *os << c.name; }

std::vector<Event> sentinel() { return report(-7, -7, 1); }

class GetTapTest : public KoboTest, public testing::WithParamInterface<GetTapCase> {};

TEST_P(GetTapTest, ReturnsTheFirstCompleteReportAndLeavesTheRestUnread)
{
    const GetTapCase &c = GetParam();
    Fifo device(dir.file("event1"));
    device.put(encode(c.events + sentinel()));

    Tap tap = getTap(device.path());
    EXPECT_EQ(tap.x, c.expected.x);
    EXPECT_EQ(tap.y, c.expected.y);
    EXPECT_EQ(tap.pressure, c.expected.pressure);
    EXPECT_EQ(tap.touch, c.expected.touch);
    EXPECT_EQ(device.drain(), encode(sentinel())) << "getTap read past its report";
}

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
    for (const Case &c : {Case{1, report(1, 1, 0) + report(2, 2, 0) + report(10, 11, 1), 10},
                          Case{0, report(5, 5, 1) + report(6, 6, 1) + report(7, 8, 0), 7}}) {
        SCOPED_TRACE(testing::Message() << "waiting for touch " << c.touch);
        Fifo device(dir.file("event1-" + std::to_string(c.touch)));
        device.put(encode(c.events + sentinel()));
        Tap tap = waitForTap(c.touch, device.path());
        EXPECT_EQ(tap.touch, c.touch);
        EXPECT_EQ(tap.x, c.x);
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
    for (const Case &c : {Case{"empty", ""},
                          Case{"cut", whole.substr(0, whole.size() - eventSize / 2)},
                          Case{"partial", encode({{EV_ABS, ABS_X, 1}}).substr(0, 16)}}) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        writeFile(path, c.content);
        EXPECT_EXIT(WITHIN_DEADLINE(getTap(path.c_str())), testing::ExitedWithCode(1),
                    std::string("^") + stampRegex + "Error reading from input device " + regexQuote(path) +
                        ": Success\n$");
    }
    EXPECT_EXIT(WITHIN_DEADLINE(getTap(dir.path().c_str())), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error reading from input device " +
                    regexQuote(dir.path().string()) + ": Is a directory\n$");
}

// ---- library refresh ----

using ForceLibraryUpdateTest = KoboTest;

TEST_F(ForceLibraryUpdateTest, ReplaysTheKnownPositionBetweenTheNotices)
{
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
    struct Case {
        const char *name;
        int32_t x, y, xLine, yLine;
        std::string settings;
        std::string rewritten;
    };
    const std::string head = "[calibre]\nurl=http://127.0.0.1:8080\n";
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
        device.put(encode(report(1, 1, 0) + report(123, 456, 1) + report(999, 999, 1) + report(124, 457, 0) +
                          sentinel()));
        forceLibraryUpdate(pipe.path(), device.path());

        EXPECT_EQ(pipe.drain(), "usb plug add\nusb plug remove\n");
        EXPECT_EQ(device.drain(), encode(sentinel())) << "learn mode must write no events";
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
    bool refreshed = true;
    WITHIN_DEADLINE(refreshed = forceLibraryUpdate(pipe.c_str(), device.path()));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(device.drain(), "") << "no tap into another program";
    EXPECT_FALSE(testsupport::exists(pipe));
    EXPECT_EQ(owedRefresh(), Owed::refresh);
    EXPECT_EQ(readFile(refreshMarkerPath()), "refresh 2\n") << "owed across a restart";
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
    EXPECT_TRUE(settleOwedUnplug(both.path()));
    EXPECT_EQ(both.drain(), "usb plug remove\n");
    EXPECT_EQ(owedRefresh(), Owed::refresh) << "its books still want a refresh";
    EXPECT_EQ(readFile(refreshMarkerPath()), "refresh 0\n") << "an older run's marker has no count";

    // The marker says "unplug" from before the plug-in notice to after the unplug.
    writeFile(refreshMarkerPath(), "unplug\n");
    loadOwedRefresh();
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(refreshMarkerPath(), c.marker);
        loadOwedRefresh();
        EXPECT_EQ(owedRefresh(), c.owed);
        EXPECT_EQ(owedBooks(), c.books);
        oweRefresh(1);
        EXPECT_EQ(owedRefresh(), c.owed);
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
    ASSERT_EQ(rename(folder.c_str(), away.c_str()), 0);
    std::thread mountAgain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        rename(away.c_str(), folder.c_str());
    });
    testing::internal::CaptureStderr();
    forceLibraryUpdate(pipe.path(), device.path());
    std::string log = testing::internal::GetCapturedStderr();
    mountAgain.join();

    EXPECT_EQ(pipe.drain(), "usb plug add\nusb plug remove\n");
    EXPECT_EQ(readFile(settings), before + "[update]\r\nx=123\r\ny=456\r\n");
    EXPECT_EQ(readFile(settings + ".bak"), before);
    EXPECT_FALSE(updateCoOrdsPending());
    EXPECT_EQ(errorDetails.level, ERROR_INFO);
    EXPECT_TRUE(std::regex_match(log, std::regex(std::string(stampRegex) + "Error opening configuration file " +
                                                 regexQuote(settings) + ": No such file or directory\n" +
                                                 stampRegex + "Wrote tap position x=123 y=456 to configuration "
                                                 "file " + regexQuote(settings) + "\n")))
        << log;
    unsetenv("TOMEWICK_CONFIG");
    clearError();
}

}  // namespace

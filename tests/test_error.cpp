/*
 * Checks the error reporter through its two visible results: the line it writes to stderr and the
 * record it leaves in errorDetails, lastFailure and lastFailureKind. That state is shared by the
 * whole process, so the fixture empties it before and after each of its tests. Reports that return
 * or throw run in the test process between CaptureStderr and GetCapturedStderr. Reports that end
 * the process run in a child under EXPECT_EXIT, except where a replacement exit handler throws
 * instead. Expected lines are rebuilt from the recorded time rather than from a second look at the
 * clock. The last test needs none of this state and checks how visibleText escapes outside text.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "support.h"

using testsupport::stampRegex;

namespace {

class ErrorTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A zone without tzdata, off UTC, so a UTC stamp or a lost offset shows.
        setenv("TZ", "TWT-5:30", 1);
        // localtime_r need not reread TZ by itself, so tzset makes the new zone take effect. POSIX
        // counts offsets westward, so "TWT-5:30" lies east of UTC and %z prints +0530.
        tzset();
        clearError();
    }
    void TearDown() override { clearError(); }
};

// Formats a recorded time on its own, apart from the reporter, giving tests the exact stamp to
// expect. It relies on the zone set in SetUp.
std::string stampAt(int32_t when)
{
    time_t t = when;
    struct tm local;
    localtime_r(&t, &local);
    // The stamp takes 10 characters of date, a space, 8 of time, a space and 5 of offset: 25, plus
    // the terminator, which fits in 27.
    char stamp[27];
    strftime(stamp, sizeof stamp, "%F %T %z", &local);
    return stamp;
}

TEST_F(ErrorTest, WritesOneStampedLineAndRecordsTheReport)
{
    struct Case {
        int level;
        // Lambdas without captures convert to this plain function pointer, so each report must
        // carry its arguments as literals.
        void (*report)();
        const char *line;
    };
    // The second message already ends in a line feed and still gets another, so its line ends in
    // two. The third passes a percent sign as an argument, which must not be read as a format
    // again.
    for (const Case &c : {Case{ERROR_INFO, [] { throwError(ERROR_INFO, "downloading %s", "book.epub"); },
                               "downloading book.epub\n"},
                          Case{ERROR_WARNING, [] { throwError(ERROR_WARNING, "ends in a line feed\n"); },
                               "ends in a line feed\n\n"},
                          Case{ERROR_WARNING, [] { throwError(ERROR_WARNING, "%s", "100% literal"); },
                               "100% literal\n"}}) {
        SCOPED_TRACE(c.line);
        // This reading and the one after the report bracket the recorded time, so the test still
        // passes when the second changes in between.
        int32_t before = static_cast<int32_t>(time(nullptr));
        testing::internal::CaptureStderr();
        c.report();
        std::string written = testing::internal::GetCapturedStderr();

        EXPECT_EQ(errorDetails.level, c.level);
        EXPECT_GE(errorDetails.time, before);
        EXPECT_LE(errorDetails.time, static_cast<int32_t>(time(nullptr)));
        std::string stamp = stampAt(errorDetails.time);
        EXPECT_EQ(stamp.size(), 25u);
        // The offset starts at index 20, after date, space, time and space.
        EXPECT_EQ(stamp.substr(20), "+0530");
        EXPECT_EQ(written, stamp + " " + c.line);
        std::string line = c.line;
        // The record holds the message without the line feed the reporter adds. Only that last one
        // is cut, so "ends in a line feed\n" keeps its own.
        EXPECT_STREQ(errorDetails.text, line.substr(0, line.size() - 1).c_str());
    }
}

TEST_F(ErrorTest, EachReportReplacesTheRecordAndClearEmptiesIt)
{
    testing::internal::CaptureStderr();
    throwError(ERROR_WARNING, "first %d", 1);
    throwError(ERROR_INFO, "second %d", 2);
    // Ends the capture and drops the text; googletest allows one stderr capture at a time.
    testing::internal::GetCapturedStderr();
    // A note after a warning leaves the cycle not failed.
    EXPECT_EQ(errorDetails.level, ERROR_INFO);
    EXPECT_STREQ(errorDetails.text, "second 2");
    EXPECT_NE(errorDetails.time, 0);

    // The second round clears a record that is already empty, so clearError must be repeatable.
    for (int round = 0; round < 2; ++round) {
        clearError();
        EXPECT_EQ(errorDetails.level, 0);
        EXPECT_EQ(errorDetails.text, nullptr);
        EXPECT_EQ(errorDetails.time, 0);
    }
}

TEST_F(ErrorTest, AbortThrowsAndNothingAfterItRuns)
{
    bool ranOn = false;
    auto reporter = [&ranOn] {
        throwError(ERROR_ABORT, "Error fetching %s", "http://127.0.0.1/opds");
        ranOn = true;
    };
    testing::internal::CaptureStderr();
    EXPECT_THROW(reporter(), ErrorJump);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ranOn);
    EXPECT_EQ(errorDetails.level, ERROR_ABORT);
    // The stamp comes from errorDetails.time after the throw, so the record must be filled before
    // ErrorJump leaves throwError.
    EXPECT_EQ(written, stampAt(errorDetails.time) + " Error fetching http://127.0.0.1/opds\n");
}

// abortCycle and warn report as throwError does at their level, and the
// category they carry is the latest failure's until a report without one.
TEST_F(ErrorTest, TheCategoryTravelsWithTheLatestFailure)
{
    testing::internal::CaptureStderr();
    EXPECT_THROW(abortCycle(Failure::loginRefused, "Error getting %s: %d", "http://127.0.0.1/opds", 401), ErrorJump);
    EXPECT_EQ(errorDetails.level, ERROR_ABORT);
    EXPECT_STREQ(lastFailure(), "Error getting http://127.0.0.1/opds: 401");
    EXPECT_EQ(lastFailureKind(), Failure::loginRefused);
    throwError(ERROR_INFO, "Downloading %s", "B");
    EXPECT_EQ(lastFailureKind(), Failure::loginRefused) << "a level-0 report is no failure";
    warn(Failure::storageFull, "Not enough room for book '%s'", "A");
    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    EXPECT_EQ(lastFailureKind(), Failure::storageFull);
    // The overload without a category must replace storageFull with other, not leave the older
    // value standing.
    EXPECT_THROW(abortCycle("Error fetching %s", "x"), ErrorJump);
    EXPECT_EQ(lastFailureKind(), Failure::other);
    std::string written = testing::internal::GetCapturedStderr();
    // One capture spans every report so far, so each line is searched for rather than compared
    // with the whole output.
    EXPECT_NE(written.find(" Error getting http://127.0.0.1/opds: 401\n"), std::string::npos) << written;
    EXPECT_NE(written.find(" Not enough room for book 'A'\n"), std::string::npos) << written;

    // The kind is already other here, so a new storageFull is set first; otherwise the check after
    // clearError would prove nothing.
    warn(Failure::storageFull, "again");
    clearError();
    EXPECT_EQ(lastFailureKind(), Failure::other);
}

TEST_F(ErrorTest, FatalWritesItsLineAndExitsWithOne)
{
    // The pattern is anchored at both ends, so the child's stderr may hold the one report line and
    // nothing else.
    EXPECT_EXIT(
        {
            throwError(ERROR_FATAL, "Error opening %s: %s", "/x", "gone");
            fputs("still running\n", stderr);
        },
        testing::ExitedWithCode(1), std::string("^") + stampRegex + "Error opening /x: gone\n$");
}

TEST_F(ErrorTest, TheLatestFailureOutlivesLaterNotesUntilCleared)
{
    testing::internal::CaptureStderr();
    throwError(ERROR_WARNING, "Skipping book '%s': no acquisition link", "A");
    throwError(ERROR_INFO, "Downloading %s", "B");
    note("A book is open: %s", "later");
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(lastFailure(), "Skipping book 'A': no acquisition link");
    // A note is a line only: the record still holds the download's report.
    EXPECT_STREQ(errorDetails.text, "Downloading B");
    EXPECT_EQ(errorDetails.level, ERROR_INFO);
    EXPECT_TRUE(std::regex_search(written, std::regex(stampRegex + std::string("A book is open: later\n$"))));

    clearError();
    // After a clear lastFailure gives an empty string, whereas errorDetails.text becomes null.
    EXPECT_STREQ(lastFailure(), "");
}

TEST_F(ErrorTest, AFatalReportTellsItsNoticeOnceAndStillExitsWithOne)
{
    // The notice is set inside the child, so it never reaches the test process. The expected
    // output follows the order: the report's line, then the notice with kind 1 and the unstamped
    // message, then the nested report's line, after which the process exits with 1 and no second
    // notice.
    EXPECT_EXIT(
        {
            setFatalNotice([](Failure kind, const char *message) {
                fprintf(stderr, "notice %d: %s\n", static_cast<int>(kind), message);
                // A fatal report inside the notice ends the process without it.
                throwError(ERROR_FATAL, "again");
            });
            fatalError(Failure::settingsUnreadable, "Error reading configuration file %s: %s", "/x.ini", "gone");
        },
        testing::ExitedWithCode(1),
        std::string("^") + stampRegex +
            "Error reading configuration file /x.ini: gone\nnotice 1: Error reading "
            "configuration file /x.ini: gone\n" +
            stampRegex + "again\n$");
}

}  // namespace

namespace {

// Carries the exit status out of the replaced handler as an exception, with a type of its own so
// the catch below takes nothing else.
struct FatalStop {
    int status;
};

// Throwing keeps the noreturn promise, since control never goes back to the caller, and lets the
// test process live on to inspect the record.
[[noreturn]] void stopInstead(int status) { throw FatalStop{status}; }

// Whatever ends the process is the handler's; the report itself stays the same.
TEST_F(ErrorTest, ReplacedFatalExitGetsStatusOneAfterTheLine)
{
    // Set in the test process itself, so it must be unset before the EXPECT_EXIT at the end;
    // otherwise the child would throw FatalStop instead of exiting with 1.
    setFatalExit(stopInstead);
    for (bool viaFatalError : {false, true}) {
        SCOPED_TRACE(viaFatalError ? "fatalError" : "throwError");
        testing::internal::CaptureStderr();
        try {
            if (viaFatalError)
                fatalError("Error reading configuration file %s: %s", "/x", "gone");
            else
                throwError(ERROR_FATAL, "Error reading configuration file %s: %s", "/x", "gone");
            ADD_FAILURE() << "returned from a fatal report";
        } catch (const FatalStop &stop) {
            EXPECT_EQ(stop.status, 1);
        }
        // Reached after the catch, so the capture is closed in each round before the next one
        // opens.
        std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(written, stampAt(errorDetails.time) + " Error reading configuration file /x: gone\n");
        EXPECT_EQ(errorDetails.level, ERROR_FATAL);
    }

    // Unset, it is exit again.
    setFatalExit(nullptr);
    EXPECT_EXIT(fatalError("Error: %s", "gone"), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error: gone\n$");
}

// Outside text in a report: every byte that could end the line, move the
// cursor or read as something else is written visibly, and each escape
// stands for exactly one thing.
TEST(VisibleText, WritesControlsInvalidBytesAndTheBackslashVisibly)
{
    struct Case {
        const char *name;
        std::string text;
        // The expected text as C++ source: "\\n" here is a backslash followed by the letter n, not
        // a line feed.
        std::string shown;
    };
    for (const Case &c : {
             Case{"plain ASCII", "No Acquisition Link", "No Acquisition Link"},
             Case{"valid UTF-8 of every length", "Bront\xc3\xab \xe2\x82\xac \xf0\x9f\x93\x9a",
                  "Bront\xc3\xab \xe2\x82\xac \xf0\x9f\x93\x9a"},
             Case{"line feed, carriage return, tab", "No Acquisition\nLink\r\tx",
                  "No Acquisition\\nLink\\r\\tx"},
             Case{"other C0 and DEL", "\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},
             Case{"C1 controls as code points", "A\xc2\x85" "B\xc2\x80\xc2\x9b", "A\\u0085B\\u0080\\u009b"},
             Case{"the first character after C1 stays", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
             Case{"invalid UTF-8 byte by byte", "\xff\xc0\x80 \xed\xa0\x80 \xe2\x82 \xc2",
                  "\\xff\\xc0\\x80 \\xed\\xa0\\x80 \\xe2\\x82 \\xc2"},
             Case{"a lone continuation byte", "\x85", "\\x85"},
             // Otherwise a title holding the two characters \n would read
             // as one holding a line feed.
             Case{"backslash doubled", "C:\\dir\\n", "C:\\\\dir\\\\n"},
             Case{"percent signs are text", "100% %s", "100% %s"},
             Case{"empty", "", ""},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visibleText(c.text.c_str()), c.shown);
    }
    // A null pointer is accepted and gives the same result as empty text.
    EXPECT_EQ(visibleText(nullptr), "");
}

}  // namespace

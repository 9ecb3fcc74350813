/*
 * Checks when a long transfer imports the books so far and shows its progress, first as bare rules
 * and then through a whole cycle. The rules take their times as arguments, so no test waits for
 * them. The cycle tests run against shell scripts found first on PATH, which log each call, and a
 * clock that moves only when a test sets it. Batches owe a refresh, an import during the cycle
 * pays it, and refreshLibrary at the end settles what is left.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "batch.h"
#include "config.h"
#include "refresh.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using Time = ProgressPacing::Time;

const Time t0 = Time() + 1000h;

// ---- the rules ----

TEST(ProgressPacing, ImportsAtMostEveryFiveMinutes)
{
    ProgressPacing pacing(t0);
    EXPECT_FALSE(pacing.importDue(t0));
    EXPECT_FALSE(pacing.importDue(t0 + 4min + 59s));
    EXPECT_TRUE(pacing.importDue(t0 + 5min));
    // Nothing had arrived then: due for as long as none is imported.
    EXPECT_TRUE(pacing.importDue(t0 + 7min));
    // The five minutes run from the import itself and not from the moment it fell due: imported at
    // 7, due again at 12.
    pacing.imported(t0 + 7min, ProgressPacing::Import::done);
    EXPECT_FALSE(pacing.importDue(t0 + 7min));
    EXPECT_FALSE(pacing.importDue(t0 + 11min + 59s));
    EXPECT_TRUE(pacing.importDue(t0 + 12min));
}

// After reading, the next look comes 5 seconds later. After done it is five minutes, here from
// 5:05 to 10:05. After failed there is none, not even ten hours on.
TEST(ProgressPacing, AnOpenBookIsLookedAtAgainSoonAFailureEndsTheImports)
{
    ProgressPacing pacing(t0);
    pacing.imported(t0 + 5min, ProgressPacing::Import::reading);
    EXPECT_FALSE(pacing.importDue(t0 + 5min + 4s));
    EXPECT_TRUE(pacing.importDue(t0 + 5min + 5s));
    pacing.imported(t0 + 5min + 5s, ProgressPacing::Import::done);
    EXPECT_FALSE(pacing.importDue(t0 + 10min));
    EXPECT_TRUE(pacing.importDue(t0 + 10min + 5s));
    pacing.imported(t0 + 10min + 5s, ProgressPacing::Import::failed);
    EXPECT_FALSE(pacing.importDue(t0 + 15min + 5s));
    EXPECT_FALSE(pacing.importDue(t0 + 10h));
}

// Three things must hold: a minute has passed since the start or the last toast, more books have
// arrived than were last shown, and some are still to come. With 100 of 100 there, progress is no
// longer worth a toast.
TEST(ProgressPacing, ToastsAtMostOnceAMinuteWhenMoreArrived)
{
    const struct {
        const char *name;
        Time now;
        int arrived;
        bool due;
    } fresh[] = {
        {"before a minute", t0 + 59s, 5, false},
        {"a minute in", t0 + 1min, 5, true},
        {"nothing arrived yet", t0 + 3min, 0, false},
        {"the last one arrived: the refresh's toast comes", t0 + 3min, 100, false},
    };
    for (const auto &c : fresh) {
        ProgressPacing pacing(t0);
        EXPECT_EQ(pacing.toastDue(c.now, c.arrived, 100), c.due) << c.name;
    }

    ProgressPacing pacing(t0);
    pacing.toasted(t0 + 1min, 5);
    EXPECT_FALSE(pacing.toastDue(t0 + 1min + 59s, 9, 100));
    EXPECT_FALSE(pacing.toastDue(t0 + 2min, 5, 100)) << "no more than it showed";
    EXPECT_TRUE(pacing.toastDue(t0 + 2min, 6, 100));
    // Putting off moves the time on by a minute but leaves the shown count at 5, so 6 books are
    // still news at three minutes.
    pacing.toastPutOff(t0 + 2min);
    EXPECT_FALSE(pacing.toastDue(t0 + 2min + 59s, 6, 100));
    EXPECT_TRUE(pacing.toastDue(t0 + 3min, 6, 100));
}

// ---- a cycle's progress through NickelDBus ----

Time now = t0;
// A plain function that reads a global, so it can stand where steady_clock::now does and a test
// moves time by setting now.
Time fakeNow() { return now; }

// A dbus-send and a dbus-monitor of the test's own first on PATH. dbus-send
// logs the method and its arguments in "calls", answers NameHasOwner with
// the file "present", ndbCurrentView with the file "view", and refuses
// pfmRescanBooks while "refuse" is there; dbus-monitor reports
// pfmDoneProcessing once pfmRescanBooks was called.
class CycleProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sixth argument is the method's full name, of which the part after the last dot is
        // kept; its own arguments follow from the seventh. The call is logged before the check for
        // "refuse", so a refused rescan still shows up in the log. An accepted one leaves the file
        // "rescanned", which the monitor below waits for.
        writeFile(dir.file("dbus-send"), R"sh(#!/bin/sh
d=$(dirname "$0")
method=${6##*.}
echo "$method $7 $8 $9" >> "$d/calls"
[ "$method" = pfmRescanBooks ] && [ -e "$d/refuse" ] && echo 'Error org.freedesktop.DBus.Error.Failed: no' && exit 1
echo 'method return time=1 sender=:1.2 -> destination=:1.3 serial=5 reply_serial=2'
case $method in
NameHasOwner) echo "   boolean $(cat "$d/present")";;
ndbCurrentView) echo "   string \"$(cat "$d/view")\"";;
pfmRescanBooks) : > "$d/rescanned";;
esac
)sh");
        // The old "rescanned" is deleted before the first line is printed, so a caller that waits
        // for that line cannot lose its own mark. The loop gives up after 200 rounds of 0.01
        // seconds, about two seconds, and reports the end either way. The exec turns the shell
        // into the sleep, so ending the process leaves no child behind.
        writeFile(dir.file("dbus-monitor"), R"sh(#!/bin/sh
d=$(dirname "$0")
rm -f "$d/rescanned"
echo 'signal sender=org.freedesktop.DBus'
for i in $(seq 200); do [ -e "$d/rescanned" ] && break; sleep 0.01; done
echo 'signal member=pfmDoneProcessing'
exec sleep 5
)sh");
        chmod(dir.file("dbus-send").c_str(), 0755);
        chmod(dir.file("dbus-monitor").c_str(), 0755);
        writeFile(dir.file("present"), "true");
        writeFile(dir.file("view"), "HomeView");
        writeFile(dir.file("bus"), "");
        path = getenv("PATH");
        // Put in front of PATH and not in its place, since the scripts need cat, seq and sleep
        // themselves.
        setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("bus")).c_str(), 1);
        timestamp = dir.file("lastupdated");
        config.timestampfile = timestamp.c_str();
        config.updatemethod = nullptr;
        // Called once timestampfile points into the new directory, and again in TearDown after it
        // is set back, so that no owed refresh passes from one test to the next.
        loadOwedRefresh();
        now = t0;
        progressClock = fakeNow;
    }

    void TearDown() override
    {
        progressClock = std::chrono::steady_clock::now;
        setenv("PATH", path.c_str(), 1);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        config.updatemethod = nullptr;
        config.timestampfile = "/etc/tomewick/lastupdated";
        loadOwedRefresh();
    }

    // `books` more placed by the cycle's batches, their refresh owed as a
    // batch owes it; then the hook after the next book at `at`.
    void arrive(CycleProgress &progress, int books, Time at)
    {
        if (books > 0)
            oweRefresh(books);
        // oweRefresh takes only the new books, while betweenBooks wants the sum so far.
        placed += books;
        now = at;
        Batch batch;
        progress.betweenBooks(batch, placed);
    }

    // The calls since the last look, one "method args" line each.
    std::vector<std::string> newCalls()
    {
        std::string text = exists(dir.file("calls")) ? readFile(dir.file("calls")) : "";
        std::vector<std::string> lines;
        for (size_t at = seen; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            // The script's echo has room for three arguments even when a call has none, which
            // leaves blanks at the end of the line.
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            lines.push_back(line);
            at = end + 1;
        }
        seen = text.size();
        return lines;
    }

    TempDir dir;
    std::string path;
    std::string timestamp;
    int placed = 0;
    size_t seen = 0;
};

using Calls = std::vector<std::string>;

TEST_F(CycleProgressTest, ImportsTheBooksSoFarAndShowsProgressAsTheyCome)
{
    CycleProgress progress;
    progress.setTotal(2000);
    progress.beforeTransfer();
    arrive(progress, 40, t0 + 30s);
    EXPECT_EQ(newCalls(), Calls{}) << "nothing asked before a minute";

    arrive(progress, 80, t0 + 1min);
    EXPECT_EQ(newCalls(), (Calls{"NameHasOwner string:com.github.shermp.nickeldbus", "ndbCurrentView",
                                 "mwcToast int32:3000 string:tomewick: 120 of 2,000 books string:"}));
    arrive(progress, 1, t0 + 1min + 30s);
    EXPECT_EQ(newCalls(), Calls{}) << "at most once a minute";
    // No book is new in this step, but 121 is more than the 120 last shown, so a toast is due.
    arrive(progress, 0, t0 + 2min);
    EXPECT_EQ(newCalls(), (Calls{"ndbCurrentView", "mwcToast int32:3000 string:tomewick: 121 of 2,000 books string:"}));

    // Five minutes in: the books so far imported, and the toast after it.
    arrive(progress, 1000, t0 + 5min);
    EXPECT_EQ(newCalls(), (Calls{"ndbCurrentView", "pfmRescanBooks",
                                 "mwcToast int32:3000 string:tomewick: 1,121 of 2,000 books string:"}));
    EXPECT_EQ(owedRefresh(), Owed::nothing);
    EXPECT_FALSE(exists(refreshMarkerPath())) << "paid";
    arrive(progress, 800, t0 + 9min + 59s);
    Calls calls = newCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pfmRescanBooks"), 0) << "not before five minutes more";

    // The cycle's end: one refresh of the rest, its toast counting them all.
    EXPECT_EQ(refreshLibrary(), Refreshed::yes);
    EXPECT_EQ(newCalls(), (Calls{"NameHasOwner string:com.github.shermp.nickeldbus", "ndbCurrentView", "pfmRescanBooks",
                                 "mwcToast int32:3000 string:tomewick: 1921 new books string:"}));
}

TEST_F(CycleProgressTest, AnImportAtTheEndLeavesTheRefreshNothingButItsToast)
{
    CycleProgress progress;
    progress.setTotal(3);
    progress.beforeTransfer();
    arrive(progress, 2, t0 + 5min);
    EXPECT_EQ(newCalls(), (Calls{"NameHasOwner string:com.github.shermp.nickeldbus", "ndbCurrentView", "pfmRescanBooks",
                                 "mwcToast int32:3000 string:tomewick: 2 of 3 books string:"}));
    // The last book failed: nothing new for the cycle's end to rescan.
    EXPECT_EQ(refreshLibrary(), Refreshed::yes);
    EXPECT_EQ(newCalls(), (Calls{"mwcToast int32:3000 string:tomewick: 2 new books string:"}));
    EXPECT_EQ(refreshLibrary(), Refreshed::yes);
    EXPECT_EQ(newCalls(), Calls{}) << "told once";
}

TEST_F(CycleProgressTest, WhileABookIsOpenNeitherImportNorToast)
{
    writeFile(dir.file("view"), "ReadingView");
    CycleProgress progress;
    progress.setTotal(100);
    progress.beforeTransfer();
    arrive(progress, 10, t0 + 1min);
    EXPECT_EQ(newCalls(), (Calls{"NameHasOwner string:com.github.shermp.nickeldbus", "ndbCurrentView"}));
    arrive(progress, 10, t0 + 1min + 30s);
    EXPECT_EQ(newCalls(), Calls{}) << "the toast is put off a minute";

    // Import and toast are both due and share one look at the view. The open book stops both: the
    // import is tried again after 5 seconds, the toast after a minute, and the marker keeps all 30
    // books.
    arrive(progress, 10, t0 + 5min);
    EXPECT_EQ(newCalls(), Calls{"ndbCurrentView"}) << "one look for both";
    EXPECT_EQ(readFile(refreshMarkerPath()), "refresh 30\n") << "still owed";
    arrive(progress, 0, t0 + 5min + 4s);
    EXPECT_EQ(newCalls(), Calls{});

    writeFile(dir.file("view"), "LibraryView");
    arrive(progress, 0, t0 + 5min + 5s);
    EXPECT_EQ(newCalls(), (Calls{"ndbCurrentView", "pfmRescanBooks"})) << "the toast waits for its minute";
    arrive(progress, 0, t0 + 6min);
    EXPECT_EQ(newCalls(), (Calls{"ndbCurrentView", "mwcToast int32:3000 string:tomewick: 30 of 100 books string:"}));
}

TEST_F(CycleProgressTest, WithoutNickelDBusNothingChanges)
{
    const struct {
        const char *name;
        const char *method;
        const char *present;
        const char *bus;  // "bus" or a socket that is not there
        Calls asked;
    } cases[] = {
        {"method usb", "usb", "true", "bus", {}},
        {"no system bus", "auto", "true", "gone", {}},
        {"auto, no service: asked once", "auto", "false", "bus", {"NameHasOwner string:com.github.shermp.nickeldbus"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        config.updatemethod = c.method;
        writeFile(dir.file("present"), c.present);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file(c.bus)).c_str(), 1);
        CycleProgress progress;
        progress.setTotal(1000);
        // The case before left the clock at twenty minutes, so it goes back before the cycle
        // starts. placed runs on: 200 books a case make 600 in the end, still under the total of
        // 1,000, so no toast is held back because the last book arrived.
        now = t0;
        progress.beforeTransfer();
        for (int minute = 1; minute <= 20; minute++)
            arrive(progress, 10, t0 + minute * 1min);
        EXPECT_EQ(newCalls(), c.asked);
        EXPECT_EQ(owedRefresh(), Owed::refresh) << "the refresh is the cycle's end's";
    }
}

TEST_F(CycleProgressTest, AFailedImportLeavesTheRestToTheCyclesEnd)
{
    writeFile(dir.file("refuse"), "");
    CycleProgress progress;
    progress.setTotal(100);
    progress.beforeTransfer();
    arrive(progress, 10, t0 + 5min);
    Calls calls = newCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pfmRescanBooks"), 1);
    EXPECT_EQ(owedRefresh(), Owed::refresh);
    // Fifteen single books on top of the 10 make 25, the count shown by the toast at twenty
    // minutes. The failure ends the imports only, not the toasts.
    for (int minute = 6; minute <= 20; minute++)
        arrive(progress, 1, t0 + minute * 1min);
    calls = newCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pfmRescanBooks"), 0) << "not asked again in the cycle";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mwcToast int32:3000 string:tomewick: 25 of 100 books string:"), 1)
        << "progress is still shown";
}

}  // namespace

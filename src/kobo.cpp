#include "kobo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/input.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "nickeldbus.h"
#include "toasts.h"
#include "pause.h"

namespace {

// Marks of the four values a complete report needs.
constexpr unsigned markX = 1;
constexpr unsigned markY = 2;
constexpr unsigned markPressure = 4;
constexpr unsigned markTouch = 8;
constexpr unsigned markAll = markX | markY | markPressure | markTouch;

void writeReport(const struct timeval *stamp, int32_t x, int32_t y, int32_t pressure,
                 int32_t touch, const char *device)
{
    fakeInput(stamp, EV_ABS, ABS_Y, y, device);
    fakeInput(stamp, EV_ABS, ABS_X, x, device);
    fakeInput(stamp, EV_ABS, ABS_PRESSURE, pressure, device);
    fakeInput(stamp, EV_KEY, BTN_TOUCH, touch, device);
    fakeInput(stamp, EV_SYN, SYN_REPORT, 0, device);
}

}  // namespace

namespace {

// Why a notice could not reach Nickel, in the owner's words; null when it can.
const char *absentReason(int err)
{
    switch (err) {
    case ENXIO:
        return "nothing reads it";
    case ENOENT:
        return "it is not there";
    case EINVAL:
        return "it is not a pipe";
    default:
        return nullptr;
    }
}

// Nickel may stay away for hours (another reading app in front): one line
// when it goes, not one per cycle.
bool absenceReported = false;

void reportNickelAbsent(const char *pipe, int err)
{
    if (absenceReported)
        return;
    absenceReported = true;
    throwError(ERROR_WARNING, "Nickel is not reading %s (%s): library refresh postponed to the next cycle", pipe,
               absentReason(err));
}

// The pipe opened for writing only while Nickel reads it: never created, never
// waited for (a FIFO without a reader would block the open for ever, and a
// missing one would become a regular file). -1 with errno ENXIO, ENOENT or
// EINVAL (not a FIFO) when Nickel is not there; other failures end the process.
int openNickelPipe(const char *pipe)
{
    struct stat st;
    if (lstat(pipe, &st) == 0 && !S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    Fd fd(open(pipe, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (absentReason(errno) != nullptr)
            return -1;
        throwError(ERROR_FATAL, "Error opening hardware status pipe %s for writing: %s", pipe, strerror(errno));
    }
    // Replaced since the look: still only a FIFO is written.
    if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    absenceReported = false;
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throwError(ERROR_FATAL, "Error opening hardware status pipe %s for writing: %s", pipe, strerror(errno));
    return fd.release();
}

}  // namespace

bool nickelReads(const char *pipe)
{
    Fd fd(openNickelPipe(pipe));
    return static_cast<bool>(fd);
}

bool fakeUSB(const char *action, const char *pipe)
{
    Fd fd(openNickelPipe(pipe));
    if (!fd) {
        reportNickelAbsent(pipe, errno);
        return false;
    }
    char line[32];
    int length = snprintf(line, sizeof line, "usb plug %s\n", action);
    // One write below PIPE_BUF: Nickel reads the whole line or nothing.
    if (!writeAll(fd.get(), line, static_cast<size_t>(length))) {
        if (errno == EPIPE) {
            reportNickelAbsent(pipe, ENXIO);
            return false;
        }
        throwError(ERROR_FATAL, "Error writing to hardware status pipe %s: %s", pipe, strerror(errno));
    }
    // Closing ends the notice; Nickel gives no answer worth checking.
    return true;
}

void fakeInput(const struct timeval *time, uint16_t type, uint16_t code, int32_t value,
               const char *device)
{
    // The record's size and layout are the platform's: 16 bytes on the
    // reader's 32-bit ARM, 24 on a 64-bit build.
    struct input_event event;
    memset(&event, 0, sizeof event);
    event.input_event_sec = time->tv_sec;
    event.input_event_usec = time->tv_usec;
    event.type = type;
    event.code = code;
    event.value = value;

    Fd fd(open(device, O_WRONLY | O_CLOEXEC));
    if (!fd)
        throwError(ERROR_FATAL, "Error opening input device %s for writing: %s", device,
                   strerror(errno));
    // A short count is taken as done: an event device accepts whole records or fails.
    if (write(fd.get(), &event, sizeof event) == -1)
        throwError(ERROR_FATAL, "Error writing to input device %s: %s", device, strerror(errno));
}

void fakeTap(int32_t x, int32_t y, const char *device)
{
    struct timeval press;
    gettimeofday(&press, nullptr);
    writeReport(&press, x, y, 100, 1, device);

    pauseMicroseconds(1000);

    struct timeval release;
    gettimeofday(&release, nullptr);
    writeReport(&release, x, y, 0, 0, device);
}

Tap getTap(const char *device)
{
    Fd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd)
        throwError(ERROR_FATAL, "Error opening input device %s: %s", device, strerror(errno));

    Tap tap = {0, 0, 0, 0};
    unsigned marks = 0;
    for (;;) {
        struct input_event event;
        // End of file and a part of a record leave errno alone; start from 0
        // so their message does not carry a stale error.
        errno = 0;
        if (read(fd.get(), &event, sizeof event) != static_cast<ssize_t>(sizeof event))
            throwError(ERROR_FATAL, "Error reading from input device %s: %s", device,
                       strerror(errno));

        if (event.type == EV_ABS) {
            if (event.code == ABS_X) {
                tap.x = event.value;
                marks |= markX;
            } else if (event.code == ABS_Y) {
                tap.y = event.value;
                marks |= markY;
            } else if (event.code == ABS_PRESSURE) {
                tap.pressure = event.value;
                marks |= markPressure;
            }
        } else if (event.type == EV_KEY) {
            if (event.code == BTN_TOUCH) {
                tap.touch = event.value;
                marks |= markTouch;
            }
        } else if (event.type == EV_SYN) {
            // Any SYN code ends a report; a partial one is dropped whole.
            if (marks == markAll)
                return tap;
            marks = 0;
        }
    }
}

Tap waitForTap(int32_t touch, const char *device)
{
    for (;;) {
        Tap tap = getTap(device);
        if (tap.touch == touch)
            return tap;
    }
}

namespace {

Owed owed = Owed::nothing;
int booksOwed = 0;

// Keeps `state` and the books' count in the marker file ("refresh 3\n"), so
// a kill does not lose what is owed. Best effort: without the marker a
// refresh still runs, only a kill during it then goes unnoticed.
void setOwed(Owed state, int books)
{
    if (state == owed && books == booksOwed)
        return;
    owed = state;
    booksOwed = state == Owed::nothing ? 0 : books;
    std::string marker = refreshMarkerPath();
    if (state == Owed::nothing) {
        if (unlink(marker.c_str()) == 0)
            syncFolderOf(marker.c_str());
        return;
    }
    std::string line = (state == Owed::unplug ? "unplug " : "refresh ") + std::to_string(booksOwed) + "\n";
    (void)replaceDurably(marker.c_str(), line, 0644);
}

void setOwed(Owed state) { setOwed(state, booksOwed); }

// A marker as setOwed writes it, or as an older run did without the count
// (0: unknown). False for anything else, leaving both untouched.
bool readMarker(std::string_view text, Owed *state, int *books)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    Owed kind = Owed::refresh;
    if (text.starts_with("refresh")) {
        text.remove_prefix(7);
    } else if (text.starts_with("unplug")) {
        text.remove_prefix(6);
        kind = Owed::unplug;
    } else {
        return false;
    }
    int count = 0;
    if (!text.empty()) {
        // Digits only, and no more than an int holds.
        if (text.size() < 2 || text[0] != ' ' || text[1] < '0' || text[1] > '9')
            return false;
        auto [end, fault] = std::from_chars(text.data() + 1, text.data() + text.size(), count);
        if (fault != std::errc() || end != text.data() + text.size())
            return false;
    }
    *state = kind;
    *books = count;
    return true;
}

}  // namespace

std::string refreshMarkerPath() { return std::string(config.timestampfile) + ".refresh"; }

void loadOwedRefresh()
{
    owed = Owed::nothing;
    booksOwed = 0;
    std::string marker = refreshMarkerPath();
    Fd fd(open(marker.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return;
    std::string content;
    (void)readAll(fd.get(), content);
    // Whatever else it holds, a marker owes one refresh, for books unknown.
    if (!readMarker(content, &owed, &booksOwed)) {
        owed = Owed::refresh;
        booksOwed = 0;
    }
}

Owed owedRefresh() { return owed; }

int owedBooks() { return booksOwed; }

void oweRefresh(int books)
{
    // Saturating: the count came from a file.
    int more = std::min(std::max(books, 0), INT_MAX - booksOwed);
    setOwed(owed == Owed::nothing ? Owed::refresh : owed, booksOwed + more);
}

bool settleOwedUnplug(const char *pipe)
{
    if (owed != Owed::unplug)
        return true;
    if (!fakeUSB("remove", pipe))
        return false;
    setOwed(Owed::refresh);
    return true;
}

bool forceLibraryUpdate(const char *pipe, const char *device)
{
    // A killed run's connection is ended before a new one begins.
    if (!settleOwedUnplug(pipe))
        return false;
    if (!nickelReads(pipe)) {
        reportNickelAbsent(pipe, errno);
        setOwed(Owed::refresh);
        return false;
    }
    setOwed(Owed::unplug);
    if (!fakeUSB("add", pipe)) {
        setOwed(Owed::refresh);
        return false;
    }
    // Give Nickel time to put up its USB-connection screen.
    pauseMicroseconds(10000);

    // A tap while Nickel is gone would land in whatever program is in front.
    if (!nickelReads(pipe)) {
        reportNickelAbsent(pipe, errno);
        return false;
    }
    if (config.updateX >= 0 && config.updateY >= 0) {
        fakeTap(config.updateX, config.updateY, device);
    } else {
        // Learn: the user's own tap confirms the connection, so nothing is
        // written into the device here.
        Tap press = waitForTap(1, device);
        waitForTap(0, device);
        rememberNewUpdateCoOrds(press.x, press.y);
    }

    pauseSeconds(config.delay);
    if (!fakeUSB("remove", pipe))
        return false;
    setOwed(Owed::nothing);
    // Confirming the connection made Nickel unmount the storage, perhaps
    // before the learnt position reached the settings file there.
    writeBackPendingUpdateCoOrds();
    return true;
}

namespace {

// One line when a refresh starts to wait for the open book, and when
// NickelDBus goes, not one per look.
bool waitingForReader = false;
bool ndbFailureReported = false;

}  // namespace

bool refreshWaitsForReader() { return waitingForReader && owed != Owed::nothing; }

Refreshed refreshLibrary(const char *pipe, const char *device)
{
    if (owed == Owed::nothing)
        return Refreshed::yes;
    UpdateMethod method = updateMethod();
    // A killed run's USB connection is ended first; its books then want
    // only the rescan.
    if (method != UpdateMethod::usb && owed == Owed::unplug && !settleOwedUnplug(pipe))
        return Refreshed::no;
    // While it waits for the book, the service was there a look ago: the
    // view alone is asked (one child per look, not two).
    bool viaBus = method != UpdateMethod::usb && owed == Owed::refresh &&
                  (method == UpdateMethod::nickeldbus || waitingForReader || ndbPresent());
    if (viaBus) {
        // The rescan would close the open book: the owner's reading comes first.
        std::optional<std::string> view = ndbCurrentView();
        if (view && *view == "ReadingView") {
            if (!waitingForReader)
                note("A book is open: library refresh postponed until it is closed");
            waitingForReader = true;
            return Refreshed::deferred;
        }
        waitingForReader = false;
        std::string failure;
        RescanEnd end = RescanEnd::unheard;
        if (ndbRescanBooks(failure, &end)) {
            ndbFailureReported = false;
            int books = booksOwed;
            setOwed(Owed::nothing);
            if (end == RescanEnd::late)
                note("NickelDBus: the rescan did not report its end within %d seconds", ndbDoneSeconds);
            else if (end == RescanEnd::unheard)
                note("NickelDBus: rescan asked for; its end cannot be listened for (dbus-monitor missing)");
            Toast toast = newBooksToast(books);
            ndbToast(3000, toast.main, toast.sub);
            return Refreshed::yes;
        }
        if (method == UpdateMethod::nickeldbus) {
            if (!ndbFailureReported)
                throwError(ERROR_WARNING, "NickelDBus rescan failed (%s): library refresh postponed to the next cycle",
                           visibleText(failure.c_str()).c_str());
            ndbFailureReported = true;
            return Refreshed::no;
        }
        throwError(ERROR_WARNING, "NickelDBus rescan failed (%s): refreshing through a USB connection instead",
                   visibleText(failure.c_str()).c_str());
    }
    waitingForReader = false;
    return forceLibraryUpdate(pipe, device) ? Refreshed::yes : Refreshed::no;
}

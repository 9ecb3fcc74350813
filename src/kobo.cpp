#include "kobo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "pause.h"

namespace {

// Marks of the four values a complete report needs.
constexpr unsigned markX = 1;
constexpr unsigned markY = 2;
constexpr unsigned markPressure = 4;
constexpr unsigned markTouch = 8;
constexpr unsigned markAll = markX | markY | markPressure | markTouch;

// device: Nickel takes a report in the order the touch screen sends one:
// Y, X, pressure, touch, then SYN_REPORT, all with one stamp.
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
        fatalError("Error opening hardware status pipe %s for writing: %s", pipe, strerror(errno));
    }
    // Replaced since the look: still only a FIFO is written.
    if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    absenceReported = false;
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fatalError("Error opening hardware status pipe %s for writing: %s", pipe, strerror(errno));
    return fd.release();
}

}  // namespace

void reportNickelAbsent(const char *pipe, int err)
{
    if (absenceReported)
        return;
    absenceReported = true;
    throwError(ERROR_WARNING, "Nickel is not reading %s (%s): library refresh postponed to the next cycle", pipe,
               absentReason(err));
}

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
    // device: Nickel's notices are the lines "usb plug add" and "usb plug remove".
    int length = snprintf(line, sizeof line, "usb plug %s\n", action);
    // One write below PIPE_BUF: Nickel reads the whole line or nothing.
    if (!writeAll(fd.get(), line, static_cast<size_t>(length))) {
        if (errno == EPIPE) {
            reportNickelAbsent(pipe, ENXIO);
            return false;
        }
        fatalError("Error writing to hardware status pipe %s: %s", pipe, strerror(errno));
    }
    // device: closing ends the notice; Nickel gives no answer worth checking.
    return true;
}

void fakeInput(const struct timeval *time, uint16_t type, uint16_t code, int32_t value,
               const char *device)
{
    // device: the record's size and layout are the platform's: 16 bytes on
    // the reader's 32-bit ARM, 24 on a 64-bit build.
    struct input_event event;
    memset(&event, 0, sizeof event);
    event.input_event_sec = time->tv_sec;
    event.input_event_usec = time->tv_usec;
    event.type = type;
    event.code = code;
    event.value = value;

    Fd fd(open(device, O_WRONLY | O_CLOEXEC));
    if (!fd)
        fatalError("Error opening input device %s for writing: %s", device, strerror(errno));
    // device: a short count is taken as done: an event device accepts whole
    // records or fails.
    if (write(fd.get(), &event, sizeof event) == -1)
        fatalError("Error writing to input device %s: %s", device, strerror(errno));
}

void fakeTap(int32_t x, int32_t y, const char *device)
{
    struct timeval press;
    gettimeofday(&press, nullptr);
    // device: a pressure of 100 and a 1 ms hold pass for a finger's tap.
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
        fatalError("Error opening input device %s: %s", device, strerror(errno));

    Tap tap = {0, 0, 0, 0};
    unsigned marks = 0;
    for (;;) {
        struct input_event event;
        // End of file and a part of a record leave errno alone; start from 0
        // so their message does not carry a stale error.
        errno = 0;
        if (read(fd.get(), &event, sizeof event) != static_cast<ssize_t>(sizeof event))
            fatalError("Error reading from input device %s: %s", device, strerror(errno));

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
            // device: any SYN code ends a report; a partial one is dropped whole.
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

void confirmConnection(const char *device)
{
    // device: a tap at the dialog's "connect" button confirms it.
    if (config.updateX >= 0 && config.updateY >= 0) {
        fakeTap(config.updateX, config.updateY, device);
    } else {
        // Learn: the user's own tap confirms the connection, so nothing is
        // written into the device here.
        Tap press = waitForTap(1, device);
        waitForTap(0, device);
        rememberNewUpdateCoOrds(press.x, press.y);
    }
}

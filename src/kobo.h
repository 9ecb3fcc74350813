// Talking to Nickel: the hardware-status pipe, the touch screen, the refresh.
// Every function opens its path, uses it and closes it within the call; the
// path parameters exist so tests can aim them at a FIFO or a file.
#pragma once

#include <cstdint>
#include <sys/time.h>

inline constexpr const char *hardwareStatusPipe = "/tmp/nickel-hardware-status";
inline constexpr const char *touchDevice = "/dev/input/event1";

// One complete touch report, in the device's raw coordinates.
struct Tap {
    int32_t x;
    int32_t y;
    int32_t pressure;
    int32_t touch;  // 1 press, 0 release
};

// Writes "usb plug <action>\n" through its own opening of the pipe ("w": a
// FIFO without a reader blocks the open). Any failure ends the process.
void fakeUSB(const char *action, const char *pipe = hardwareStatusPipe);

// Writes one input_event stamped `time` through its own opening of the
// device. Any failure ends the process.
void fakeInput(const struct timeval *time, uint16_t type, uint16_t code, int32_t value,
               const char *device = touchDevice);

// A press report (Y, X, pressure 100, touch 1, SYN) and, after 1 ms and with
// a fresh stamp, the matching release report (pressure 0, touch 0).
void fakeTap(int32_t x, int32_t y, const char *device = touchDevice);

// Opens the device and reads until a report carrying X, Y, pressure and touch
// is ended by any EV_SYN; partial reports are dropped. Events after the
// complete report stay unread. A read of anything but one whole event, or a
// failed open, ends the process. Blocks until such a report comes.
Tap getTap(const char *device = touchDevice);

// The first complete report whose touch state equals `touch`; each attempt
// reopens the device, so events between attempts are missed.
Tap waitForTap(int32_t touch, const char *device = touchDevice);

// Makes Nickel re-scan its library: plug-in notice, then a tap at the learnt
// position or, while none is learnt, the user's own tap (remembered in config
// and the settings file), then config.delay seconds, then the unplug notice,
// then, if that position could not be written while Nickel held the storage,
// its write-back once the storage is back (writeBackPendingUpdateCoOrds).
void forceLibraryUpdate(const char *pipe = hardwareStatusPipe, const char *device = touchDevice);

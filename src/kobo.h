// Talking to Nickel through the device: the hardware-status pipe and the
// touch screen. Every function that touches the pipe or the touch device
// opens it, uses it and closes it within the call; those path parameters
// exist so tests can aim them at a FIFO or a file. Each assumption about the
// reader's firmware is marked "device:".
#pragma once

#include <cstdint>
#include <string>
#include <sys/time.h>

// device: Nickel reads its USB notices from this FIFO, and the touch screen
// is this event device.
inline constexpr const char *hardwareStatusPipe = "/tmp/nickel-hardware-status";
inline constexpr const char *touchDevice = "/dev/input/event1";

// One complete touch report, in the device's raw coordinates.
// device: raw coordinates, as the touch screen reports them and as a tap is
// replayed: Nickel maps them to the screen.
struct Tap {
    int32_t x;
    int32_t y;
    int32_t pressure;
    int32_t touch;  // 1 press, 0 release
};

// Writes "usb plug <action>\n" through its own opening of the pipe, and only
// while Nickel reads it: true when written. No reader, nothing or something
// other than a FIFO at the path: nothing written or created, a level-2
// report, false. Any other failure ends the process.
bool fakeUSB(const char *action, const char *pipe = hardwareStatusPipe);

// True while a process reads the pipe (opened and closed again, nothing
// written); errno tells why not.
bool nickelReads(const char *pipe = hardwareStatusPipe);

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

// The level-2 report that Nickel does not read `pipe` (`err` as nickelReads
// left errno), once until a later opening finds it reading again.
void reportNickelAbsent(const char *pipe, int err);

// Confirms the USB connection that the plug-in notice offered: a tap at the
// learnt position (config.updateX, config.updateY) or, while none is learnt,
// waits for the user's own tap and remembers its press
// (rememberNewUpdateCoOrds).
void confirmConnection(const char *device = touchDevice);

// Talking to Nickel: the hardware-status pipe, the touch screen, the refresh.
#pragma once

#include <cstdint>
#include <sys/time.h>

inline constexpr const char *hardwareStatusPipe = "/tmp/nickel-hardware-status";
inline constexpr const char *touchDevice = "/dev/input/event1";

struct Tap {
    int32_t x;
    int32_t y;
    int32_t pressure;
    int32_t touch;  // 1 press, 0 release
};

// Writes "usb plug <action>\n" through its own opening of the pipe.
void fakeUSB(const char *action, const char *pipe = hardwareStatusPipe);

// Writes one input_event through its own opening of the device.
void fakeInput(const struct timeval *time, uint16_t type, uint16_t code, int32_t value,
               const char *device = touchDevice);

// A press report and, 1 ms later, a release report at (x, y).
void fakeTap(int32_t x, int32_t y, const char *device = touchDevice);

// The next complete report (X, Y, pressure and touch, then EV_SYN).
Tap getTap(const char *device = touchDevice);

// The first complete report whose touch state equals `touch`.
Tap waitForTap(int32_t touch, const char *device = touchDevice);

// Plug-in notice, tap (or learn the position from the user's tap), delay, unplug.
void forceLibraryUpdate(const char *pipe = hardwareStatusPipe, const char *device = touchDevice);

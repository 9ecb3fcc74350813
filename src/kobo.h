// Talking to Nickel: the hardware-status pipe, the touch screen, the refresh
// and what a refresh still owes (its marker beside the sync time). Every
// function that touches the pipe or the touch device opens it, uses it and
// closes it within the call; those path parameters exist so tests can aim
// them at a FIFO or a file.
#pragma once

#include <cstdint>
#include <string>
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

// What an unfinished refresh still owes Nickel. Kept in the marker file
// refreshMarkerPath() beside the sync time, so a kill loses nothing: a
// refresh owed for books already on the storage, or the unplug notice after
// a plug-in notice (Nickel would stay in its USB-connected state).
enum class Owed { nothing, refresh, unplug };

// "<config.timestampfile>.refresh".
std::string refreshMarkerPath();

// Start-up: what a killed run left owed, from the marker file. A marker not
// as a run writes it ("refresh 3\n", "unplug\n") owes one refresh, for 0
// books; a count beyond an int is such a marker.
void loadOwedRefresh();
Owed owedRefresh();

// `books` more arrived: a refresh is owed until one completes. The count
// saturates at INT_MAX.
void oweRefresh(int books);

// The books the owed refresh is for; 0 when unknown (a marker of an older run).
int owedBooks();

// Writes the unplug notice that a killed run owes, if any, while Nickel
// reads the pipe; a refresh stays owed. False while it is still owed.
bool settleOwedUnplug(const char *pipe = hardwareStatusPipe);

// Makes Nickel re-scan its library: an owed unplug first, then the plug-in
// notice, then a tap at the learnt position or, while none is learnt, the
// user's own tap (remembered in config and the settings file), then
// config.delay seconds, then the unplug notice, then, if that position could
// not be written while Nickel held the storage, its write-back once the
// storage is back (writeBackPendingUpdateCoOrds). Nothing is written, and
// above all no tap, while Nickel does not read its pipe (checked before the
// plug-in notice and again before the tap): then a level-2 report, false, and
// the refresh stays owed. True once refreshed.
bool forceLibraryUpdate(const char *pipe = hardwareStatusPipe, const char *device = touchDevice);

enum class Refreshed { yes, deferred, no };

// Pays an owed refresh by config.updatemethod. Through NickelDBus (method
// nickeldbus, or auto with the service on the bus): the rescan with no
// notice and no tap, then a toast of the new books; while a book is open
// nothing happens (`deferred`: the books wait on the storage, the refresh
// stays owed). A failed call falls back to forceLibraryUpdate with auto and
// stays owed with nickeldbus. Otherwise forceLibraryUpdate. Nothing owed: yes.
Refreshed refreshLibrary(const char *pipe = hardwareStatusPipe, const char *device = touchDevice);

// True while the owed refresh waits for the open book to be closed.
bool refreshWaitsForReader();

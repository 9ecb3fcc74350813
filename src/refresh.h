// The library refresh: what an unfinished refresh still owes Nickel (its
// marker beside the sync time), the choice of the way to refresh, and the
// toasts that go with it. The device steps are kobo's, the bus calls
// nickeldbus's, the toasts' words toasts'.
#pragma once

#include <string>

#include "error.h"
#include "kobo.h"

enum class UpdateMethod { automatic, nickeldbus, usb };

// From config.updatemethod: "nickeldbus", "usb", anything else automatic.
UpdateMethod updateMethod();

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

// `books` were taken off the reader: a refresh is owed for them (for its
// toast this run only; the marker on disk counts arrivals alone).
void oweRefreshForRemovals(int books);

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
// stays owed with nickeldbus. Otherwise forceLibraryUpdate. Nothing owed:
// yes, after the toast that books importBooksSoFar showed may still be owed.
Refreshed refreshLibrary(const char *pipe = hardwareStatusPipe, const char *device = touchDevice);

// True when an owed refresh would go through NickelDBus now: not with method
// usb or without a system bus (no child then); with method nickeldbus; with
// auto once the service is on the bus (a child asks).
bool refreshesThroughBus();

// During a cycle, the books so far shown: an owed refresh paid like
// refreshLibrary's through NickelDBus (the rescan, nothing while a book is
// open: `deferred`), but never through the USB connection, whose dialog
// would take the storage from the downloads, and with no toast: the next
// refresh's toast counts these books too (also one with nothing else owed).
// A failed rescan is noted (the cycle's end asks again and reports it) and
// gives `no`; nothing owed: `yes`. For a caller that checked
// refreshesThroughBus.
Refreshed importBooksSoFar();

// True while the owed refresh waits for the open book to be closed.
bool refreshWaitsForReader();

// For error.h's fatal notice: the fatal toast of a report of category
// `kind`, unless method is usb or NickelDBus is not there.
void toastFatal(Failure kind, const char *message);

// The service's spine: network readiness, the sync timestamp and the cycle.
#pragma once

#include <cstdint>
#include <ctime>

#include "downloads.h"
#include "harvest.h"
#include "pause.h"

inline constexpr const char *operstatePattern = "/sys/class/net/%s/operstate";

// How the network wait pauses before it looks again; a test counts the pauses.
using NetworkPause = void (*)(int32_t seconds);

// Returns once the interface's state file holds "up\n". `pattern` has one %s.
void waitForNetwork(const char *name, const char *pattern = operstatePattern, NetworkPause pause = pauseSeconds);

// The stored sync time, 0 when none can be read.
int32_t getDeviceLastUpdatedTime();

// Stores the sync time; fatal on failure.
void setDeviceLastUpdatedTime(int32_t time);

// Removes the temporaries that a kill while the sync time or the owed-refresh
// marker was being replaced left in the state folder; for start-up, once the
// settings are loaded.
void removeStateLeftovers();

struct CycleOutcome {
    int32_t downloaded = 0;
    int failures = 0;  // books that failed alone (retried later), a damaged page
    bool walked = false;  // the catalogue (or config.only's search) was walked
    WalkEnd walk;         // how that walk ended, when `walked`
};

// How long a search (config.only) may go unwalked: its result moves without
// the catalogue's time (relative dates, a user's restriction).
inline constexpr time_t searchWalkSeconds = 24 * 60 * 60;

// Whether config.only's search is walked again, the catalogue's time
// unchanged: never walked in this run (`last` < 0), or `searchWalkSeconds`
// since the last whole walk at `last` (boot-clock seconds, as `now`).
bool searchWalkDue(time_t last, time_t now);

// One pass of the sync cycle, with `downloads` made for it; a level-1 report
// ends it early (`downloads.arrived` still counts the books it placed).
CycleOutcome syncOnce(DownloadCycle &downloads);

// How far apart a root feed's `updated` and its answer's Date may be for
// the catalogue to still be changing within that second.
inline constexpr time_t settleSeconds = 2;

// Whether a root feed that names `updated` and was answered at `date` (its
// Date header, -1 without one) names a settled catalogue: one whose second
// of `updated` had passed when the server answered, so that no change can
// still carry that time. A Date far from `updated` either way says nothing
// of it (another clock): settled, as without one.
bool rootIsSettled(time_t updated, time_t date);

// Start-up, right after loadConfig: config.url becomes its serverURL form,
// and calibreBaseURL points at it. Level 3 naming the setting when it names
// no host.
void settleServerURL();

// The sleep after the `failedInARow`th failed cycle in a row: aftererror,
// doubling each time, up to afteruptodate.
int32_t failureSleep(int32_t failedInARow);

// The failed cycles in a row after one that `failed` having placed `arrived`
// books: a cycle that brought books shows the server answering (a Wi-Fi cut
// in a long first sync), so its failure starts the count again at 1.
int32_t failedInARowAfter(int32_t previous, bool failed, int arrived);

// Start-up, then the cycle forever.
[[noreturn]] void runService();

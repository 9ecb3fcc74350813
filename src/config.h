// The settings record, filled once at start-up from defaults and the INI file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Config {
    const char *timestampfile;
    const char *downloadedbooksfile;
    const char *booksdir;
    const char *calibremetadatafile;
    const char *url;       // required
    const char *username;  // null: no credentials
    const char *password;
    int32_t pollinterval;
    long timeout;
    int32_t aftererror;
    int32_t aftersuccess;
    int32_t afteruptodate;
    const char *device;
    int32_t stopafteroldbooks;
    int32_t delay;
    int32_t updateX;
    int32_t updateXLine;  // line of [update] x in the file, -1 if none
    int32_t updateY;
    int32_t updateYLine;
    const char *cafile;  // null: libcurl's built-in CA store
    long stalltimeout;   // seconds without a received byte that end a transfer; 0: none
    const char *formats; // formats by preference, comma-separated names ("epub", "kepub", ...)
    const char *updatemethod;  // library refresh: "auto", "nickeldbus" or "usb"
    long keepfree;             // kB kept free on booksdir's storage; below 0: the built-in rule
    const char *remove;        // "yes": books that left the catalogue leave the reader
    int32_t removelimit;       // most books one walk removes; 0 or less: the built-in rule
    const char *only;          // a Calibre search: the part of the library synced; null or empty: all of it
};


inline constexpr const char *defaultFormats = "cbr,cbz,epub,mobi,pdf,rtf";

extern Config config;

// Whether the settings name a part of the library (config.only) instead of the whole.
inline bool syncsAPart() { return config.only != nullptr && config.only[0] != '\0'; }

inline constexpr const char *defaultConfigPath = "/mnt/onboard/tomewick.ini";

// IniHandler for the settings file: stores a recognised entry (texts are
// copied and kept for the whole process) and returns 1, else 0.
int configHandler(void *user, const char *section, const char *name, const char *value,
                  int32_t lineno);

// $TOMEWICK_CONFIG when set (even if empty), else defaultConfigPath. Asked
// afresh each time, never cached.
const char *getConfigPath();

// Why a load could not read the settings file (an errno; 0 before such a
// failure), for the owner's toast that names the file and this.
int configReadError();

// Defaults, then the settings file. Ends the process on a missing file or URL.
// A thin wrapper: opens the file and hands it to loadConfigFromFd.
int loadConfig();

// Defaults, then the settings read from `fd` (from its offset to its end; the
// descriptor stays open), or held in `content`. Each ends the process, as
// loadConfig does, when they name no URL. The credentials stay as they were
// (none from process start); a harness that loads many times calls
// resetConfig between loads.
int loadConfigFromFd(int fd);
int loadConfigFromBytes(const char *content, size_t size);

// Everything that loads and write-backs keep: the texts copied so far are
// released (pointers taken from config become invalid), all fields and the
// pending write-back go back to their process-start state. For tests and
// fuzz harnesses; the daemon loads once.
void resetConfig();

// The settings file's new content, from its previous content and the learnt
// position, without the file system: the pieces (numbered as the INI reader
// numbers them) at xLine and yLine replaced by "x=%d\n" and "y=%d\n"; for a
// line of -1, "[update]\r\n" and the missing entries appended, on a line of
// their own.
std::string rewriteUpdateCoOrds(const std::string &previous, int32_t x, int32_t y, int32_t xLine,
                                int32_t yLine);

// Removes what an interrupted write-back of the settings file left beside it
// ("<path>.tmp", "<path>.bak.tmp"), so a kill leaves no stray file on the
// storage. For start-up, right after loadConfig.
void removeWriteBackLeftovers();

// Puts the learnt tap position into config at once, then writes it into the
// settings file: the recorded x and y lines are replaced, missing entries are
// appended, and the previous content is kept as "<path>.bak". The new file
// keeps the old one's permission bits and takes its place with one rename, so
// the settings path is never missing or half-written. Failures are level-2
// reports; the position stays in memory. A failure with the settings file no
// longer there (its storage unmounted while Nickel holds a USB connection)
// also leaves the position pending for writeBackPendingUpdateCoOrds.
void rememberNewUpdateCoOrds(int32_t x, int32_t y);

// True while a learnt position still waits for its storage to come back.
bool updateCoOrdsPending();

inline constexpr int32_t storageReturnSeconds = 60;

// For after the unplug notice, when Nickel mounts the storage again: while a
// position is pending, repeats its write-back at once and then every second
// for up to `seconds`, quietly while the settings file is not there. Written:
// a level-0 report. A failure with the file there: that failure's level-2
// report, and nothing pending any more. Still not there: a level-2 report,
// and the position stays pending for the next call. The recorded line
// numbers are those of start-up throughout. Returns at once when nothing is
// pending.
void writeBackPendingUpdateCoOrds(int32_t seconds = storageReturnSeconds);

// The pause between those attempts: whole seconds, resumed after a signal.
// A test sets its own clock here.
extern void (*writeBackPause)(int32_t seconds);

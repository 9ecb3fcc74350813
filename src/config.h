// The settings record, filled once at start-up from defaults and the INI file.
#pragma once

#include <cstdint>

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
};

extern Config config;

inline constexpr const char *defaultConfigPath = "/mnt/onboard/tomewick.ini";

// IniHandler for the settings file: stores a recognised entry (texts are
// copied and kept for the whole process) and returns 1, else 0.
int configHandler(void *user, const char *section, const char *name, const char *value,
                  int32_t lineno);

// $TOMEWICK_CONFIG when set (even if empty), else defaultConfigPath. Asked
// afresh each time, never cached.
const char *getConfigPath();

// Defaults, then the settings file. Ends the process on a missing file or URL.
int loadConfig();

// Puts the learnt tap position into config at once, then writes it into the
// settings file: the recorded x and y lines are replaced, missing entries are
// appended, and the previous content is kept as "<path>.bak". The new file
// keeps the old one's permission bits and takes its place with one rename, so
// the settings path is never missing or half-written. Failures are level-2
// reports; the position stays in memory.
void rememberNewUpdateCoOrds(int32_t x, int32_t y);

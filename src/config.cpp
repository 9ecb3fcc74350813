#include "config.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include "error.h"
#include "files.h"
#include "handles.h"
#include "ini.h"
#include "memory.h"
#include "pause.h"

namespace {

// username, password and url have no default: none until the file names them.
constexpr Config defaults = {
    .timestampfile = "/etc/tomewick/lastupdated",
    .downloadedbooksfile = "/etc/tomewick/downloaded",
    .booksdir = "/mnt/onboard",
    .calibremetadatafile = "/mnt/onboard/metadata.calibre",
    .url = nullptr,
    .username = nullptr,
    .password = nullptr,
    .pollinterval = 3,
    .timeout = 0,
    .aftererror = 2,
    .aftersuccess = 60,
    .afteruptodate = 120,
    .device = "eth0",
    .stopafteroldbooks = 0,
    .delay = 1,
    .updateX = -1,
    .updateXLine = -1,
    .updateY = -1,
    .updateYLine = -1,
    .cafile = nullptr,
    .stalltimeout = 60,
    .formats = defaultFormats,
    .updatemethod = "auto",
    .keepfree = -1,
    .remove = "no",
    .removelimit = 0,
    .only = nullptr,
};

// The member type picks the conversion: text copy, atoi or atol.
using Field = std::variant<const char *Config::*, int32_t Config::*, long Config::*>;

struct Setting {
    const char *section;
    const char *name;
    Field field;
    int32_t Config::*line;  // where the entry's line number goes, or null
};

const Setting settings[] = {
    {"calibre", "url", &Config::url, nullptr},
    {"calibre", "username", &Config::username, nullptr},
    {"calibre", "password", &Config::password, nullptr},
    {"calibre", "stopafteroldbooks", &Config::stopafteroldbooks, nullptr},
    {"calibre", "formats", &Config::formats, nullptr},
    {"calibre", "only", &Config::only, nullptr},
    {"paths", "timestampfile", &Config::timestampfile, nullptr},
    {"paths", "downloadedbooksfile", &Config::downloadedbooksfile, nullptr},
    {"paths", "calibremetadatafile", &Config::calibremetadatafile, nullptr},
    {"paths", "booksdir", &Config::booksdir, nullptr},
    {"paths", "keepfree", &Config::keepfree, nullptr},
    {"network", "pollinterval", &Config::pollinterval, nullptr},
    {"network", "timeout", &Config::timeout, nullptr},
    {"network", "device", &Config::device, nullptr},
    {"network", "cafile", &Config::cafile, nullptr},
    {"network", "stalltimeout", &Config::stalltimeout, nullptr},
    {"sleep", "aftererror", &Config::aftererror, nullptr},
    {"sleep", "aftersuccess", &Config::aftersuccess, nullptr},
    {"sleep", "afteruptodate", &Config::afteruptodate, nullptr},
    {"update", "delay", &Config::delay, nullptr},
    {"update", "method", &Config::updatemethod, nullptr},
    {"update", "x", &Config::updateX, &Config::updateXLine},
    {"update", "y", &Config::updateY, &Config::updateYLine},
    {"sync", "remove", &Config::remove, nullptr},
    {"sync", "removelimit", &Config::removelimit, nullptr},
};

// Texts in config are never released. Every copy stays listed here for the
// whole process, also after a later entry replaced it, so that a leak checker
// (the sanitizer build exits through exit(1) too) sees kept texts, not leaks.
char **keptCopies = nullptr;
int32_t keptCount = 0;
int32_t keptCapacity = 0;

void store(const char *Config::*field, const char *value)
{
    char *copy = strdup(value);
    if (copy == nullptr)
        fatalError("Error: Out of memory. Tried to allocate %zu bytes and failed.", strlen(value) + 1);
    if (keptCount == keptCapacity) {
        keptCapacity = keptCapacity == 0 ? 16 : keptCapacity * 2;
        keptCopies = static_cast<char **>(
            reallocOrDie(keptCopies, keptCapacity * static_cast<int32_t>(sizeof *keptCopies)));
    }
    keptCopies[keptCount++] = copy;
    config.*field = copy;
}
void store(int32_t Config::*field, const char *value) { config.*field = atoi(value); }
void store(long Config::*field, const char *value) { config.*field = atol(value); }

// ---- write-back ----

// The same 200-byte pieces as the INI reader's fgets, so a recorded line
// number names the same piece here.
constexpr size_t pieceLimit = 199;

CText concat(const char *head, const char *tail)
{
    size_t headLength = strlen(head);
    size_t tailLength = strlen(tail);
    char *joined = static_cast<char *>(mallocOrDie(static_cast<int32_t>(headLength + tailLength + 1)));
    memcpy(joined, head, headLength);
    memcpy(joined + headLength, tail, tailLength + 1);
    return CText(joined);
}



// A learnt position whose write-back found the settings file gone.
bool pendingWriteBack = false;

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}


// The settings path is never missing or half-written: the new content goes
// to a temporary file beside it, reaches the disk, and replaces the old file
// with one rename. The previous content is kept as "<path>.bak" the same way.
// Returns an empty text when the file holds the position, else the warning.
std::string attemptWriteBack(const char *path)
{
    CText backupPath = concat(path, ".bak");
    std::string backupTempName = replacementPathFor(backupPath.get());
    std::string tempName = replacementPathFor(path);
    const char *backupTemp = backupTempName.c_str();
    const char *temp = tempName.c_str();

    std::string previous;
    struct stat st;
    {
        Fd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd)
            return formatted("Error opening configuration file %s: %s", path, strerror(errno));
        if (fstat(fd.get(), &st) != 0 || !readAll(fd.get(), previous))
            return formatted("Error reading from configuration file %s: %s", path, strerror(errno));
    }
    // The backup holds the password as much as the file does.
    mode_t mode = st.st_mode & 07777;
    std::string content =
        rewriteUpdateCoOrds(previous, config.updateX, config.updateY, config.updateXLine, config.updateYLine);

    if (!onFileSystem(folderOf(path).c_str(), st.st_dev))
        return formatted("Error writing to configuration file %s: %s", path, strerror(ENODEV));
    if (writeDurably(backupTemp, previous, mode, ModeBits::exact) != WriteFailure::none ||
        rename(backupTemp, backupPath.get()) != 0) {
        int err = errno;
        unlink(backupTemp);
        return formatted("Error renaming configuration file %s to %s: %s", path, backupPath.get(), strerror(err));
    }

    switch (writeDurably(temp, content, mode, ModeBits::exact)) {
    case WriteFailure::create:
        return formatted("Error opening configuration file %s for writing: %s", path, strerror(errno));
    case WriteFailure::write:
        return formatted("Error writing to configuration file %s: %s", path, strerror(errno));
    case WriteFailure::none:
        break;
    }

    if (!onFileSystem(folderOf(path).c_str(), st.st_dev)) {
        unlink(temp);
        return formatted("Error writing to configuration file %s: %s", path, strerror(ENODEV));
    }
    if (rename(temp, path) != 0) {
        int err = errno;
        unlink(temp);
        return formatted("Error renaming configuration file %s to %s: %s", temp, path, strerror(err));
    }
    syncFolderOf(path);
    return "";
}

enum class WriteBack { written, away, failed };

// Reports nothing: a failure's warning text goes into `failure`. A failure
// with the settings file no longer there is `away`: the storage it lives on
// is unmounted (Nickel's USB connection), not broken.
WriteBack writeBack(std::string &failure)
{
    const char *path = getConfigPath();
    failure = attemptWriteBack(path);
    if (failure.empty())
        return WriteBack::written;
    return access(path, F_OK) != 0 ? WriteBack::away : WriteBack::failed;
}

}  // namespace

Config config = defaults;

namespace {

void startLoad()
{
    const char *username = config.username;
    const char *password = config.password;
    config = defaults;
    config.username = username;
    config.password = password;
}

int finishLoad()
{
    if (config.url == nullptr || *config.url == '\0')
        fatalError(Failure::noServerAddress,
                   "Error: Calibre URL is not defined - need an entry called 'url' in section "
                   "'[calibre]' of the config file");
    return 1;
}

}  // namespace

int configHandler(void *, const char *section, const char *name, const char *value, int32_t lineno)
{
    for (const Setting &setting : settings) {
        if (strcmp(setting.section, section) != 0 || strcmp(setting.name, name) != 0)
            continue;
        std::visit([value](auto field) { store(field, value); }, setting.field);
        if (setting.line != nullptr)
            config.*setting.line = lineno;
        return 1;
    }
    return 0;
}

namespace {

int readError = 0;

}  // namespace

int configReadError() { return readError; }

const char *getConfigPath()
{
    const char *path = getenv("TOMEWICK_CONFIG");
    return path != nullptr ? path : defaultConfigPath;
}

int loadConfig()
{
    Fd fd(open(getConfigPath(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int err = readError = errno;
        fatalError(Failure::settingsUnreadable, "Error reading configuration file %s: %s", getConfigPath(),
                   strerror(err));
    }
    return loadConfigFromFd(fd.get());
}

int loadConfigFromFd(int fd)
{
    startLoad();
    // Malformed and unknown lines are skipped silently: a positive result is ignored.
    if (ini_parse_fd(fd, configHandler, nullptr) < 0) {
        int err = readError = errno;
        fatalError(Failure::settingsUnreadable, "Error reading configuration file %s: %s", getConfigPath(),
                   strerror(err));
    }
    return finishLoad();
}

int loadConfigFromBytes(const char *content, size_t size)
{
    startLoad();
    ini_parse_bytes(content, size, configHandler, nullptr);
    return finishLoad();
}

void resetConfig()
{
    config = defaults;
    pendingWriteBack = false;
    for (int32_t i = 0; i < keptCount; i++)
        free(keptCopies[i]);
    free(keptCopies);
    keptCopies = nullptr;
    keptCount = 0;
    keptCapacity = 0;
}

std::string rewriteUpdateCoOrds(const std::string &previous, int32_t x, int32_t y, int32_t xLine,
                                int32_t yLine)
{
    std::string content;
    content.reserve(previous.size() + 64);
    char replacement[32];
    int32_t lineno = 0;
    for (size_t at = 0; at < previous.size();) {
        size_t end = previous.find('\n', at);
        end = end == std::string::npos ? previous.size() : end + 1;
        if (end - at > pieceLimit)
            end = at + pieceLimit;
        lineno++;
        if (lineno == xLine) {
            snprintf(replacement, sizeof replacement, "x=%d\n", x);
            content += replacement;
        } else if (lineno == yLine) {
            snprintf(replacement, sizeof replacement, "y=%d\n", y);
            content += replacement;
        } else {
            content.append(previous, at, end - at);
        }
        at = end;
    }

    if (xLine == -1 || yLine == -1) {
        // Glued to a last line without a line feed, the section line would be lost.
        if (!content.empty() && content.back() != '\n')
            content += "\r\n";
        content += "[update]\r\n";
    }
    if (xLine == -1) {
        snprintf(replacement, sizeof replacement, "x=%d\r\n", x);
        content += replacement;
    }
    if (yLine == -1) {
        snprintf(replacement, sizeof replacement, "y=%d\r\n", y);
        content += replacement;
    }
    return content;
}

void removeWriteBackLeftovers()
{
    const char *path = getConfigPath();
    // The two temporaries that attemptWriteBack names.
    removeReplacementLeftover(path);
    removeReplacementLeftover(concat(path, ".bak").get());
}

void rememberNewUpdateCoOrds(int32_t x, int32_t y)
{
    config.updateX = x;
    config.updateY = y;

    std::string failure;
    WriteBack result = writeBack(failure);
    pendingWriteBack = result == WriteBack::away;
    if (result != WriteBack::written)
        throwError(ERROR_WARNING, "%s", failure.c_str());
}

bool updateCoOrdsPending() { return pendingWriteBack; }

void (*writeBackPause)(int32_t seconds) = pauseSeconds;

void writeBackPendingUpdateCoOrds(int32_t seconds)
{
    if (!pendingWriteBack)
        return;
    // Nickel mounts the storage again some time after the unplug notice.
    std::string failure;
    for (int32_t waited = 0;; waited++) {
        switch (writeBack(failure)) {
        case WriteBack::written:
            pendingWriteBack = false;
            throwError(ERROR_INFO, "Wrote tap position x=%d y=%d to configuration file %s", config.updateX,
                       config.updateY, getConfigPath());
            return;
        case WriteBack::failed:
            pendingWriteBack = false;
            throwError(ERROR_WARNING, "%s", failure.c_str());
            return;
        case WriteBack::away:
            break;
        }
        if (waited >= seconds)
            break;
        writeBackPause(1);
    }
    throwError(ERROR_WARNING,
               "Error: configuration file %s not back within %d seconds; tap position x=%d y=%d "
               "kept for after the next refresh",
               getConfigPath(), seconds, config.updateX, config.updateY);
}

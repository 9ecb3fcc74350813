#include "main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "books.h"
#include "config.h"
#include "curl.h"
#include "error.h"
#include "feed.h"
#include "files.h"
#include "handles.h"
#include "kobo.h"
#include "memory.h"
#include "uuids.h"
#include "xml.h"

namespace {

// Whole seconds, resumed after a signal; a negative duration does not sleep.
void sleepSeconds(int32_t seconds)
{
    struct timespec left = {seconds > 0 ? seconds : 0, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// What a cycle holds; released in this order whether it completed or was abandoned.
struct CycleHoldings {
    CText url;
    XmlDoc rootDoc;
    XPathContext rootContext;
    BookList books;

    CycleHoldings() = default;
    CycleHoldings(const CycleHoldings &) = delete;
    CycleHoldings &operator=(const CycleHoldings &) = delete;
    ~CycleHoldings()
    {
        endCurlSession();
        url.reset();
        books.reset();
        rootContext.reset();
        rootDoc.reset();
    }
};

}  // namespace

void waitForNetwork(const char *name, const char *pattern)
{
    std::string format(pattern);
    size_t at = format.find("%s");
    std::string built = at == std::string::npos ? format : format.replace(at, 2, name);
    char *path = static_cast<char *>(mallocOrDie(static_cast<int32_t>(built.size() + 1)));
    memcpy(path, built.c_str(), built.size() + 1);
    CText owned(path);

    for (;;) {
        if (access(path, F_OK) != 0) {
            sleepSeconds(config.pollinterval);
            continue;
        }
        Fd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd)
            continue;
        char state[17] = {0};
        if (read(fd.get(), state, 16) < 0)
            continue;
        fd.reset();
        if (strcmp(state, "up\n") == 0)
            return;
        sleepSeconds(1);
    }
}

int32_t getDeviceLastUpdatedTime()
{
    int32_t value = 0;
    Fd fd(open(config.timestampfile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            errno = 0;
            return 0;
        }
        throwError(ERROR_WARNING, "Error opening lastupdated file %s: %s", config.timestampfile,
                   strerror(errno));
        return 0;
    }
    if (read(fd.get(), &value, sizeof value) < 0) {
        throwError(ERROR_WARNING, "Error reading lastupdated file %s: %s", config.timestampfile,
                   strerror(errno));
        return 0;
    }
    return value;
}

void setDeviceLastUpdatedTime(int32_t time)
{
    // Replaced whole, never truncated in place: a kill cannot leave it empty.
    std::string bytes(reinterpret_cast<const char *>(&time), sizeof time);
    switch (replaceDurably(config.timestampfile, bytes, 0644)) {
    case WriteFailure::create:
        throwError(ERROR_FATAL, "Error opening lastupdated file %s for writing: %s",
                   config.timestampfile, strerror(errno));
        break;
    case WriteFailure::write:
        throwError(ERROR_FATAL, "Error writing to lastupdated file %s: %s", config.timestampfile,
                   strerror(errno));
        break;
    case WriteFailure::none:
        break;
    }
}

int32_t syncOnce()
{
    CycleHoldings held;
    int32_t downloaded = 0;

    // What an earlier cycle or a killed run owes Nickel comes first: its books
    // are on the storage already, and a reader left in its USB-connected
    // state is unusable (its Wi-Fi may be off meanwhile).
    if (owedRefresh() != Owed::nothing)
        forceLibraryUpdate();
    waitForNetwork(config.device);
    beginCurlSession();
    time_t start = time(nullptr);

    held.url = URL("/opds");
    held.rootDoc = parseXML(held.url.get(), &held.rootContext);
    held.url.reset();

    time_t feedUpdated = getFeedLastUpdatedTime(held.rootDoc.get(), held.rootContext.get());
    int32_t deviceUpdated = getDeviceLastUpdatedTime();

    if (deviceUpdated < feedUpdated) {
        {
            XmlText newest = getFeedByNewestURI(held.rootDoc.get(), held.rootContext.get());
            held.url = URL(asChars(newest.get()));
        }
        getBooks(held.url.get(), &held.books);
        downloaded = downloadBooks(held.books.books, held.books.count);
        if (downloaded != 0) {
            oweRefresh();
            forceLibraryUpdate();
            // The books are recorded whether or not Nickel could be told;
            // a refresh still owed is remembered on its own.
            setDeviceLastUpdatedTime(static_cast<int32_t>(start));
        }
    }
    return downloaded;
}

void runService()
{
    // A reader gone from Nickel's pipe must be a reported write error, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    // The download paths on stdout are read line by line by whoever watches.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    initLibxml();
    // Nothing can run without the HTTP library, and a retry would find the
    // settings unloaded: this is fatal.
    if (curl_global_init(CURL_GLOBAL_ALL) != 0)
        throwError(ERROR_FATAL, "Error initialising libcurl");
    loadConfig();
    removeWriteBackLeftovers();
    noteBooksStorage();
    loadUUIDs();
    loadOwedRefresh();
    calibreBaseURL = config.url;

    for (;;) {
        int32_t downloaded = 0;
        try {
            downloaded = syncOnce();
        } catch (const ErrorJump &) {
            // The recovery point: the cycle's holdings are already released.
        }
        if (errorDetails.level != 0)
            sleepSeconds(config.aftererror);
        else if (downloaded != 0)
            sleepSeconds(config.aftersuccess);
        else
            sleepSeconds(config.afteruptodate);
        clearError();
    }
}

#ifndef TOMEWICK_NO_MAIN
int main(int, char **)
{
    runService();
}
#endif

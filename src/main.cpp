#include "main.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "config.h"
#include "curl.h"
#include "downloads.h"
#include "error.h"
#include "feed.h"
#include "files.h"
#include "handles.h"
#include "harvest.h"
#include "memory.h"
#include "nickeldbus.h"
#include "partials.h"
#include "pause.h"
#include "placed.h"
#include "progress.h"
#include "refresh.h"
#include "storagelog.h"
#include "toasts.h"
#include "uuids.h"
#include "wifi.h"
#include "xml.h"

namespace {

// Seconds on a clock that counts the reader's sleep and is never set back.
time_t bootSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

// The sleep before the next cycle. A refresh that waits for the open book is
// tried again every few seconds meanwhile, so the books show up soon after
// the owner closes it.
void sleepBeforeNextCycle(int32_t seconds)
{
    constexpr int32_t lookEvery = 5;
    while (seconds > 0 && refreshWaitsForReader()) {
        int32_t step = std::min(seconds, lookEvery);
        pauseSeconds(step);
        seconds -= step;
        refreshLibrary();
    }
    pauseSeconds(seconds);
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
        releaseWifi();
        endCurlSession();
        url.reset();
        books.reset();
        rootContext.reset();
        rootDoc.reset();
    }
};

}  // namespace

void waitForNetwork(const char *name, const char *pattern, NetworkPause pause)
{
    std::string format(pattern);
    size_t at = format.find("%s");
    std::string built = at == std::string::npos ? format : format.replace(at, 2, name);
    char *path = static_cast<char *>(mallocOrDie(static_cast<int32_t>(built.size() + 1)));
    memcpy(path, built.c_str(), built.size() + 1);
    CText owned(path);

    for (;;) {
        if (access(path, F_OK) != 0) {
            pause(config.pollinterval);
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
        pause(1);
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
        fatalError(failureOf(errno), "Error opening lastupdated file %s for writing: %s", config.timestampfile,
                   strerror(errno));
        break;
    case WriteFailure::write:
        fatalError(failureOf(errno), "Error writing to lastupdated file %s: %s", config.timestampfile, strerror(errno));
        break;
    case WriteFailure::none:
        break;
    }
}

void removeStateLeftovers()
{
    removeReplacementLeftover(config.timestampfile);
    removeReplacementLeftover(refreshMarkerPath().c_str());
}

namespace {

// The value of the library_id parameter of `url`'s query, "" when none.
std::string libraryIdOf(const char *url)
{
    const char *query = url != nullptr ? strchr(url, '?') : nullptr;
    for (const char *at = query; at != nullptr; at = strchr(at + 1, '&')) {
        if (strncmp(at + 1, "library_id=", 11) == 0) {
            const char *value = at + 12;
            return std::string(value, strcspn(value, "&#"));
        }
    }
    return "";
}

// The walk's feed: the newest-first list, or config.only's search.
CText walkURL(CycleHoldings &held)
{
    if (syncsAPart())
        return URL(searchFeedReference(config.url, config.only).c_str());
    XmlText newest = getFeedByNewestURI(held.rootDoc.get(), held.rootContext.get());
    return URL(asChars(newest.get()));
}

// The cycle's own work once the root feed is in: the walk when the catalogue
// changed, then the books that failed alone earlier. Returns the downloads;
// `failures` counts the books that failed alone and a walk that was not
// whole, *end tells how the walk ended (as WalkEnd{} without a walk), and
// *library the library_id its address names ("" when none). `progress` is
// told how many books the downloads set out to fetch.
int32_t harvestAndDownload(CycleHoldings &held, DownloadCycle &cycle, CycleProgress &progress, bool walk,
                           int *failures, WalkEnd *end, std::string *library)
{
    int32_t downloaded = 0;
    *end = WalkEnd{};
    if (walk) {
        held.url = walkURL(held);
        *library = libraryIdOf(held.url.get());
        getBooks(held.url.get(), &held.books, end, syncsAPart());
        // Not "the library is empty": Calibre answers a search it cannot
        // read as one that matches nothing, and either is the owner's to mend.
        if (end->notFound)
            abortCycle(Failure::nothingMatches,
                       "Error: Calibre found no book for only = '%s' (no book matches, or Calibre does not "
                       "understand the search)",
                       visibleText(config.only).c_str());
        // A page that is not well-formed fails the cycle, also when the
        // downloads after its report succeed.
        if (!end->wellFormed)
            (*failures)++;
        // Before the downloads, which a fault may end: the walk alone tells
        // which temporaries are still wanted.
        removeUnwantedPartials(held.books.books, held.books.count, *end, onBooksStorage);
        progress.setTotal(booksToFetch(held.books.books, held.books.count));
        downloaded += downloadBooks(cycle, held.books.books, held.books.count, failures);
    } else {
        progress.setTotal(booksToFetch(nullptr, 0));
    }
    downloaded += retryFailedBooks(cycle, failures);
    return downloaded;
}

// The catalogue time of this run's last whole walk, 0 before one.
time_t lastWholeWalk = 0;
// The boot-clock time of this run's last whole walk of config.only's search, -1 before one.
time_t lastSearchWalk = -1;

}  // namespace

bool searchWalkDue(time_t last, time_t now) { return last < 0 || now - last >= searchWalkSeconds; }

CycleOutcome syncOnce(DownloadCycle &downloads)
{
    CycleHoldings held;

    // What an earlier cycle or a killed run owes Nickel comes first: its books
    // are on the storage already, and a reader left in its USB-connected
    // state is unusable (its Wi-Fi may be off meanwhile).
    if (owedRefresh() != Owed::nothing)
        refreshLibrary();
    waitForNetwork(config.device);
    beginCurlSession();

    held.url = URL(rootFeedReference(config.url).c_str());
    held.rootDoc = parseXML(held.url.get(), &held.rootContext);
    time_t rootDate = lastAnswerDate();
    time_t feedUpdated = readRootFeed(held.url.get(), held.rootDoc.get(), held.rootContext.get());
    setCatalogueInstance(lastAnswerInstance());
    held.url.reset();

    int32_t deviceUpdated = getDeviceLastUpdatedTime();

    CycleOutcome outcome;
    // Each batch owes its refresh before it is recorded; books that arrived
    // before a fault that ends the cycle are shown first by the next one.
    // A removal waits for a second whole walk, also of an unmoved catalogue.
    bool changed = (deviceUpdated < feedUpdated && feedUpdated != lastWholeWalk) || removalWantsWalk();
    if (syncsAPart() && searchWalkDue(lastSearchWalk, bootSeconds()))
        changed = true;
    outcome.walked = changed;
    // A long cycle shows its books so far through NickelDBus as they come.
    CycleProgress progress;
    downloads.beforeTransfer = [&progress] {
        keepWifiUp();
        progress.beforeTransfer();
    };
    downloads.betweenBooks = [&progress, &downloads](Batch &batch) { progress.betweenBooks(batch, downloads.arrived); };
    std::string library;
    outcome.downloaded =
        harvestAndDownload(held, downloads, progress, changed, &outcome.failures, &outcome.walk, &library);
    // Every page of it read well-formed: an early stop of a newest-first walk
    // still saw every book newer than the stored time.
    bool whole = outcome.walk.wellFormed;
    // The refresh needs no Wi-Fi.
    releaseWifi();
    if (outcome.downloaded != 0)
        refreshLibrary();
    // A refused mass removal ends nothing: the cycle runs through, and the
    // next walk asks again.
    if (changed && removalEnabled() &&
        removeGoneBooks(held.books.books, held.books.count, outcome.walk, library).removed != 0)
        refreshLibrary();
    // The catalogue's own time, once the whole of it was seen and nothing
    // can still join its second: an edit that adds no book is walked once
    // (and once more while it is fresh), and neither the same second nor the
    // reader's clock can hide a book added later. Otherwise, and while books
    // that failed alone wait for their retry (kept in memory only), one
    // second short of it: the next cycle, or the first after a restart,
    // walks again.
    bool settled = whole && !downloads.lookAgain && rootIsSettled(feedUpdated, rootDate);
    if (settled)
        lastWholeWalk = feedUpdated;
    if (syncsAPart() && changed && walkIsComplete(outcome.walk) && !downloads.lookAgain)
        lastSearchWalk = bootSeconds();
    int32_t stored = deviceUpdated;
    if (lastWholeWalk != 0 && lastWholeWalk == feedUpdated)
        stored = static_cast<int32_t>(failedBookCount() > 0 ? lastWholeWalk - 1 : lastWholeWalk);
    else if (whole)
        stored = static_cast<int32_t>(feedUpdated - 1);
    if (stored != deviceUpdated)
        setDeviceLastUpdatedTime(stored);
    return outcome;
}

bool rootIsSettled(time_t updated, time_t date)
{
    return date < 0 || updated - date > settleSeconds || date - updated > settleSeconds;
}

namespace {

// A fatal end gives back the Wi-Fi keepalive before its toast.
void fatalNotice(Failure kind, const char *message)
{
    releaseWifi();
    toastFatal(kind, message);
}

}  // namespace

void settleServerURL()
{
    // Kept for the process: config.url and calibreBaseURL point into it.
    static CText settled;
    CText address = serverURL(config.url);
    if (!address)
        fatalError(Failure::noServerAddress,
                   "Error: Calibre URL '%s' names no host - the entry called 'url' in section '[calibre]' of the "
                   "config file needs the form http://host:port",
                   config.url != nullptr ? config.url : "");
    settled = std::move(address);
    config.url = calibreBaseURL = settled.get();
}

int32_t failedInARowAfter(int32_t previous, bool failed, int arrived)
{
    if (!failed)
        return 0;
    return arrived != 0 ? 1 : previous + 1;
}

int32_t failureSleep(int32_t failedInARow)
{
    int64_t seconds = config.aftererror;
    int64_t ceiling = std::max(config.aftererror, config.afteruptodate);
    for (int32_t n = 1; n < failedInARow && seconds < ceiling; n++)
        seconds *= 2;
    return static_cast<int32_t>(std::min(seconds, ceiling));
}

void runService()
{
    // A reader gone from Nickel's pipe must be a reported write error, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    // A settings file that stops the service is shown on the screen too.
    setFatalNotice(fatalNotice);
    // A SIGTERM while books arrive gives the Wi-Fi keepalive back.
    releaseWifiOnTerm();
    // The download paths on stdout are read line by line by whoever watches.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The start script names the log on the storage; the lines go there too.
    startStorageLogFromEnvironment();

    initLibxml();
    // Nothing can run without the HTTP library, and a retry would find the
    // settings unloaded: this is fatal.
    if (curl_global_init(CURL_GLOBAL_ALL) != 0)
        fatalError("Error initialising libcurl");
    loadConfig();
    settleServerURL();
    removeWriteBackLeftovers();
    removeStateLeftovers();
    noteBooksStorage();
    loadUUIDs();
    loadOwedRefresh();
    loadPlaced();
    loadPartials(onBooksStorage);

    // A server that is down, a wrong password or a full disk is not asked
    // every few seconds for ever: a battery, and a server's ban, would not
    // survive it.
    int32_t failedInARow = 0;
    FailureToasts failureToasts;
    for (;;) {
        CycleOutcome outcome;
        DownloadCycle downloads;
        try {
            outcome = syncOnce(downloads);
        } catch (const ErrorJump &) {
            // The recovery point: the cycle's holdings are already released.
        }
        bool failed = errorDetails.level != 0 || outcome.failures != 0;
        failedInARow = failedInARowAfter(failedInARow, failed, downloads.arrived);
        if (updateMethod() != UpdateMethod::usb) {
            std::optional<Toast> toast = failureToasts.afterCycle(failed, lastFailureKind(), lastFailure(),
                                                                  bootSeconds());
            if (toast && ndbPresent())
                ndbToast(5000, toast->main, toast->sub);
        }
        int32_t pause = failed ? failureSleep(failedInARow)
                        : outcome.downloaded != 0 ? config.aftersuccess : config.afteruptodate;
        int32_t asked = takeRequestedPause();
        if (asked > pause) {
            note("The server asked for a pause: next sync in %d seconds", static_cast<int>(asked));
            pause = asked;
        }
        sleepBeforeNextCycle(pause);
        clearError();
    }
}

#ifndef TOMEWICK_NO_MAIN
// "--version" alone is answered; every other argument is ignored.
int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        puts("tomewick " TOMEWICK_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    runService();
}
#endif

#include "refresh.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "config.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "kobo.h"
#include "nickeldbus.h"
#include "pause.h"
#include "toasts.h"

UpdateMethod updateMethod()
{
    const char *method = config.updatemethod != nullptr ? config.updatemethod : "auto";
    if (strcmp(method, "nickeldbus") == 0)
        return UpdateMethod::nickeldbus;
    if (strcmp(method, "usb") == 0)
        return UpdateMethod::usb;
    return UpdateMethod::automatic;
}

namespace {

Owed owed = Owed::nothing;
int booksOwed = 0;
// Books that an import during their cycle showed: told by the next toast,
// with the cycle's others.
int importedEarly = 0;

// Keeps `state` and the books' count in the marker file ("refresh 3\n"), so
// a kill does not lose what is owed. Best effort: without the marker a
// refresh still runs, only a kill during it then goes unnoticed.
// Books removed since the last refresh, in memory only.
int removalsOwed = 0;

void setOwed(Owed state, int books)
{
    if (state == Owed::nothing)
        removalsOwed = 0;
    if (state == owed && books == booksOwed)
        return;
    owed = state;
    booksOwed = state == Owed::nothing ? 0 : books;
    std::string marker = refreshMarkerPath();
    if (state == Owed::nothing) {
        if (unlink(marker.c_str()) == 0)
            syncFolderOf(marker.c_str());
        return;
    }
    std::string line = (state == Owed::unplug ? "unplug " : "refresh ") + std::to_string(booksOwed) + "\n";
    (void)replaceDurably(marker.c_str(), line, 0644);
}

void setOwed(Owed state) { setOwed(state, booksOwed); }

// A marker as setOwed writes it, or as an older run did without the count
// (0: unknown). False for anything else, leaving both untouched.
bool readMarker(std::string_view text, Owed *state, int *books)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    Owed kind = Owed::refresh;
    if (text.starts_with("refresh")) {
        text.remove_prefix(7);
    } else if (text.starts_with("unplug")) {
        text.remove_prefix(6);
        kind = Owed::unplug;
    } else {
        return false;
    }
    int count = 0;
    if (!text.empty()) {
        // Digits only, and no more than an int holds.
        if (text.size() < 2 || text[0] != ' ' || text[1] < '0' || text[1] > '9')
            return false;
        auto [end, fault] = std::from_chars(text.data() + 1, text.data() + text.size(), count);
        if (fault != std::errc() || end != text.data() + text.size())
            return false;
    }
    *state = kind;
    *books = count;
    return true;
}

}  // namespace

std::string refreshMarkerPath() { return std::string(config.timestampfile) + ".refresh"; }

void loadOwedRefresh()
{
    owed = Owed::nothing;
    booksOwed = 0;
    importedEarly = 0;
    std::string marker = refreshMarkerPath();
    Fd fd(open(marker.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return;
    std::string content;
    (void)readAll(fd.get(), content);
    // Whatever else it holds, a marker owes one refresh, for books unknown.
    if (!readMarker(content, &owed, &booksOwed)) {
        owed = Owed::refresh;
        booksOwed = 0;
    }
}

Owed owedRefresh() { return owed; }

int owedBooks() { return booksOwed; }

void oweRefresh(int books)
{
    // Saturating: the count came from a file.
    int more = std::min(std::max(books, 0), INT_MAX - booksOwed);
    setOwed(owed == Owed::nothing ? Owed::refresh : owed, booksOwed + more);
}

void oweRefreshForRemovals(int books)
{
    oweRefresh(0);
    removalsOwed = std::min(std::max(books, 0), INT_MAX - removalsOwed) + removalsOwed;
}

bool settleOwedUnplug(const char *pipe)
{
    if (owed != Owed::unplug)
        return true;
    if (!fakeUSB("remove", pipe))
        return false;
    setOwed(Owed::refresh);
    return true;
}

bool forceLibraryUpdate(const char *pipe, const char *device)
{
    // A killed run's connection is ended before a new one begins.
    if (!settleOwedUnplug(pipe))
        return false;
    if (!nickelReads(pipe)) {
        reportNickelAbsent(pipe, errno);
        setOwed(Owed::refresh);
        return false;
    }
    setOwed(Owed::unplug);
    if (!fakeUSB("add", pipe)) {
        setOwed(Owed::refresh);
        return false;
    }
    // device: 10 ms is time enough for Nickel to put up its USB-connection
    // screen.
    pauseMicroseconds(10000);

    // A tap while Nickel is gone would land in whatever program is in front.
    if (!nickelReads(pipe)) {
        reportNickelAbsent(pipe, errno);
        return false;
    }
    confirmConnection(device);

    pauseSeconds(config.delay);
    if (!fakeUSB("remove", pipe))
        return false;
    setOwed(Owed::nothing);
    // Confirming the connection made Nickel unmount the storage, perhaps
    // before the learnt position reached the settings file there.
    writeBackPendingUpdateCoOrds();
    return true;
}

namespace {

// One line when a refresh starts to wait for the open book, and when
// NickelDBus goes, not one per look.
bool waitingForReader = false;
bool ndbFailureReported = false;

enum class BusRescan { done, reading, failed };

// The rescan through NickelDBus, unless a book is open: it would close it,
// and the owner's reading comes first. `end` and `failure` as ndbRescanBooks.
BusRescan rescanThroughBus(std::string &failure, RescanEnd *end)
{
    std::optional<std::string> view = ndbCurrentView();
    if (view && *view == ndbReadingView) {
        if (!waitingForReader)
            note("A book is open: library refresh postponed until it is closed");
        waitingForReader = true;
        return BusRescan::reading;
    }
    waitingForReader = false;
    if (!ndbRescanBooks(failure, end))
        return BusRescan::failed;
    ndbFailureReported = false;
    return BusRescan::done;
}

// The books owed and those imported early, told by one toast (no overflow).
int owedWithImported() { return std::min(booksOwed, INT_MAX - importedEarly) + importedEarly; }

void noteRescanEnd(RescanEnd end)
{
    if (end == RescanEnd::late)
        note("NickelDBus: the rescan did not report its end within %d seconds", ndbDoneSeconds);
    else if (end == RescanEnd::unheard)
        note("NickelDBus: rescan asked for; its end cannot be listened for (dbus-monitor missing)");
}

}  // namespace

bool refreshWaitsForReader() { return waitingForReader && owed != Owed::nothing; }

Refreshed refreshLibrary(const char *pipe, const char *device)
{
    if (owed == Owed::nothing) {
        // The cycle's last books were in its last import: their toast is still owed.
        if (importedEarly > 0) {
            Toast toast = newBooksToast(importedEarly);
            importedEarly = 0;
            ndbToast(3000, toast.main, toast.sub);
        }
        return Refreshed::yes;
    }
    UpdateMethod method = updateMethod();
    // A killed run's USB connection is ended first; its books then want
    // only the rescan.
    if (method != UpdateMethod::usb && owed == Owed::unplug && !settleOwedUnplug(pipe))
        return Refreshed::no;
    // While it waits for the book, the service was there a look ago: the
    // view alone is asked (one child per look, not two).
    bool viaBus = method != UpdateMethod::usb && owed == Owed::refresh &&
                  (method == UpdateMethod::nickeldbus || waitingForReader || ndbPresent());
    if (viaBus) {
        std::string failure;
        RescanEnd end = RescanEnd::unheard;
        BusRescan rescan = rescanThroughBus(failure, &end);
        if (rescan == BusRescan::reading)
            return Refreshed::deferred;
        if (rescan == BusRescan::done) {
            int books = owedWithImported();
            int removed = removalsOwed;
            importedEarly = 0;
            setOwed(Owed::nothing);
            noteRescanEnd(end);
            Toast toast = refreshToast(books, removed);
            ndbToast(3000, toast.main, toast.sub);
            return Refreshed::yes;
        }
        if (method == UpdateMethod::nickeldbus) {
            if (!ndbFailureReported)
                throwError(ERROR_WARNING, "NickelDBus rescan failed (%s): library refresh postponed to the next cycle",
                           visibleText(failure.c_str()).c_str());
            ndbFailureReported = true;
            return Refreshed::no;
        }
        throwError(ERROR_WARNING, "NickelDBus rescan failed (%s): refreshing through a USB connection instead",
                   visibleText(failure.c_str()).c_str());
    }
    waitingForReader = false;
    if (!forceLibraryUpdate(pipe, device))
        return Refreshed::no;
    // The USB connection shows no toast, for these books either.
    importedEarly = 0;
    return Refreshed::yes;
}

bool refreshesThroughBus()
{
    UpdateMethod method = updateMethod();
    if (method == UpdateMethod::usb || systemBusAbsent())
        return false;
    return method == UpdateMethod::nickeldbus || ndbPresent();
}

Refreshed importBooksSoFar()
{
    if (owed != Owed::refresh)
        return owed == Owed::nothing ? Refreshed::yes : Refreshed::no;
    std::string failure;
    RescanEnd end = RescanEnd::unheard;
    BusRescan rescan = rescanThroughBus(failure, &end);
    if (rescan == BusRescan::reading)
        return Refreshed::deferred;
    if (rescan == BusRescan::failed) {
        note("NickelDBus rescan failed (%s): the books so far wait for the end of the cycle",
             visibleText(failure.c_str()).c_str());
        return Refreshed::no;
    }
    importedEarly = owedWithImported();
    setOwed(Owed::nothing);
    noteRescanEnd(end);
    return Refreshed::yes;
}

void toastFatal(Failure kind, const char *)
{
    if (updateMethod() == UpdateMethod::usb || !ndbPresent())
        return;
    // The path the load tried, as its report names it.
    std::string settingsFile = std::string(getConfigPath()) + ": " + strerror(configReadError());
    Toast toast = fatalToast(kind, settingsFile, config.url != nullptr && *config.url != '\0');
    ndbToast(5000, toast.main, toast.sub);
}

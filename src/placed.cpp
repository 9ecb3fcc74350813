#include "placed.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "config.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "keyedhash.h"
#include "nickeldbus.h"
#include "refresh.h"

namespace {

constexpr const char *header = "tomewick placed 1";

// Fixed, not drawn: the file's hashes are compared with the bytes of a later
// run. Nobody gains from aiming at it: a collision only keeps a book.
constexpr unsigned char defaultKey[16] = {0x74, 0x6f, 0x6d, 0x65, 0x77, 0x69, 0x63, 0x6b,
                                          0x70, 0x6c, 0x61, 0x63, 0x65, 0x64, 0x30, 0x31};

// UUIDs under the process's hash key: a catalogue cannot aim them at one bucket.
struct UuidHash {
    size_t operator()(const UuidBytes &uuid) const { return keyedHash(uuid.data(), uuid.size()); }
};
using UuidSet = std::unordered_set<UuidBytes, UuidHash>;

PlacedState state;
// The UUIDs of state.books and of state.removed: each book looked up during
// a walk, or placed, costs O(1), not a scan of a library's records.
UuidSet placedSet;
UuidSet removedSet;
bool loaded = false;
bool trusted = true;  // false while the file on disk could not be read
bool wantsWalk = false;
std::string instanceNow;
int toldLimitCount = -1;  // the refused count last told; -1 after a walk that refused nothing

std::string hex(const unsigned char *bytes, size_t size)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

bool unhex(const std::string &text, unsigned char *bytes, size_t size)
{
    if (text.size() != 2 * size)
        return false;
    for (size_t i = 0; i < size; i++) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; j++) {
            char c = text[2 * i + j];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

bool number(const std::string &text, uint64_t *value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = strtoull(text.c_str(), nullptr, 10);
    return true;
}

std::string uuidText(const UuidBytes &uuid)
{
    char text[37];
    uuid_unparse_lower(uuid.data(), text);
    return text;
}

bool uuidOf(const std::string &text, UuidBytes &uuid)
{
    return text.size() == 36 && uuid_parse(text.c_str(), uuid.data()) == 0;
}

std::vector<std::string> split(const std::string &line, size_t fields)
{
    std::vector<std::string> parts;
    size_t from = 0;
    while (parts.size() + 1 < fields) {
        size_t tab = line.find('\t', from);
        if (tab == std::string::npos)
            break;
        parts.push_back(line.substr(from, tab - from));
        from = tab + 1;
    }
    parts.push_back(line.substr(from));
    return parts;
}

// A text that a field can hold: no tab, no line end.
bool fieldSafe(const std::string &text) { return text.find_first_of("\t\r\n") == std::string::npos; }

bool hashFile(const char *path, const unsigned char key[16], uint64_t *size, uint64_t *hash)
{
    Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    KeyedHasher hasher(key);
    int64_t total = absorbFile(fd.get(), hasher);
    if (total < 0)
        return false;
    *size = static_cast<uint64_t>(total);
    *hash = hasher.finish();
    return true;
}

// Durably, or a level-2 report; false when it was not written.
bool savePlaced()
{
    std::string path = placedStatePath();
    if (replaceDurably(path.c_str(), formatPlaced(state), 0644) == WriteFailure::none)
        return true;
    warn(failureOf(errno), "Error writing %s: %s; nothing is removed until it can be written", path.c_str(),
         strerror(errno));
    return false;
}

// The sets built from the state just read.
void reindex()
{
    placedSet.clear();
    removedSet.clear();
    for (const PlacedBook &book : state.books)
        placedSet.insert(book.uuid);
    removedSet.insert(state.removed.begin(), state.removed.end());
}

void forgetRemoved(const UuidBytes &uuid)
{
    // Rare (a book that came back): only then is the list scanned.
    if (removedSet.erase(uuid) != 0)
        state.removed.erase(std::remove(state.removed.begin(), state.removed.end(), uuid), state.removed.end());
}

// Drops the records of the books in `uuids`, in one pass over the records.
void dropRecords(const UuidSet &uuids)
{
    state.books.erase(std::remove_if(state.books.begin(), state.books.end(),
                                     [&uuids](const PlacedBook &b) { return uuids.count(b.uuid) != 0; }),
                      state.books.end());
    for (const UuidBytes &uuid : uuids)
        placedSet.erase(uuid);
}

// The author folder of a removed book goes once it is empty; never the books
// folder itself.
void removeEmptyFolder(const PlacedBook &book)
{
    std::string folder(book.path, 0, book.folderLength);
    trimTrailingSlashes(folder);
    std::string top(config.booksdir);
    trimTrailingSlashes(top);
    if (folder.empty() || folder == top || folder.compare(0, top.size() + 1, top + "/") != 0)
        return;
    if (rmdir(folder.c_str()) == 0)
        syncFolderOf(folder.c_str());
}

// The state once the book at `at` was removed (or found gone): no record, in
// the removed list.
void dropRecord(size_t at)
{
    UuidBytes uuid = state.books[at].uuid;
    state.books.erase(state.books.begin() + static_cast<long>(at));
    placedSet.erase(uuid);
    if (removedSet.insert(uuid).second)
        state.removed.push_back(uuid);
}

UuidSet walkSet(const Book *books, int count)
{
    UuidSet walked;
    walked.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; i++)
        walked.insert(uuidBytesOf(books[i].uuid));
    return walked;
}

// The library the walk read: its books' acquisition links, else the url's
// library_id; "" when unknown.
std::string walkLibrary(const Book *books, int count, const std::string &urlLibrary)
{
    for (int i = 0; i < count; i++)
        for (unsigned j = 0; j < books[i].linkCount; j++) {
            const xmlChar *href = books[i].links[j].href;
            std::string library = libraryOfHref(href != nullptr ? reinterpret_cast<const char *>(href) : "");
            if (!library.empty())
                return library;
        }
    return urlLibrary;
}

}  // namespace

std::string placedStatePath() { return std::string(config.downloadedbooksfile) + ".placed"; }

const PlacedState &placedState() { return state; }

void resetPlaced()
{
    state = PlacedState{};
    placedSet.clear();
    removedSet.clear();
    memcpy(state.key, defaultKey, sizeof defaultKey);
    loaded = false;
    trusted = true;
    wantsWalk = false;
    instanceNow.clear();
    toldLimitCount = -1;
}

std::string formatPlaced(const PlacedState &placed)
{
    std::string text = std::string(header) + "\nkey\t" + hex(placed.key, 16) + "\n";
    char numbers[128];
    for (const PlacedBook &book : placed.books) {
        snprintf(numbers, sizeof numbers, "%" PRIu64 "\t%016" PRIx64 "\t%d\t%d\t%zu", book.size, book.hash, book.misses,
                 book.removing ? 1 : 0, book.folderLength);
        text += "book\t" + uuidText(book.uuid) + "\t" + numbers + "\t" + book.instance + "\t" + book.library + "\t" +
                book.path + "\n";
    }
    for (const UuidBytes &uuid : placed.removed)
        text += "removed\t" + uuidText(uuid) + "\n";
    return text;
}

bool parsePlaced(const std::string &text, PlacedState &placed, std::string &why)
{
    PlacedState read;
    size_t from = 0;
    int lineNumber = 0;
    bool keyRead = false;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            why = "its last line is cut off";
            return false;
        }
        std::string line = text.substr(from, end - from);
        from = end + 1;
        lineNumber++;
        auto bad = [&](const char *what) {
            why = "line " + std::to_string(lineNumber) + ": " + what;
            return false;
        };
        if (lineNumber == 1) {
            if (line != header)
                return bad("not a state file of this version");
            continue;
        }
        std::vector<std::string> f = split(line, 10);
        if (f[0] == "key" && f.size() == 2 && !keyRead) {
            if (!unhex(f[1], read.key, 16))
                return bad("a key that is not 32 hex digits");
            keyRead = true;
        } else if (f[0] == "book" && f.size() == 10 && keyRead) {
            PlacedBook book;
            uint64_t misses = 0, removing = 0, folderLength = 0;
            if (!uuidOf(f[1], book.uuid) || !number(f[2], &book.size) || f[3].size() != 16 ||
                f[3].find_first_not_of("0123456789abcdef") != std::string::npos || !number(f[4], &misses) ||
                misses > 1000000 || !number(f[5], &removing) || removing > 1 || !number(f[6], &folderLength) ||
                folderLength > f[9].size() || f[9].empty() || f[9][0] != '/')
                return bad("a book record that is not well-formed");
            book.hash = strtoull(f[3].c_str(), nullptr, 16);
            book.misses = static_cast<int>(misses);
            book.removing = removing == 1;
            book.folderLength = folderLength;
            book.instance = f[7];
            book.library = f[8];
            book.path = f[9];
            read.books.push_back(std::move(book));
        } else if (f[0] == "removed" && f.size() == 2 && keyRead) {
            UuidBytes uuid;
            if (!uuidOf(f[1], uuid))
                return bad("a removed record that is not well-formed");
            read.removed.push_back(uuid);
        } else {
            return bad("an unknown record");
        }
    }
    if (lineNumber == 0)
        return why = "it is empty", false;
    if (!keyRead)
        return why = "it has no key", false;
    placed = std::move(read);
    return true;
}

std::string libraryOfHref(const char *href)
{
    const char *get = href != nullptr ? strstr(href, "/get/") : nullptr;
    if (get == nullptr)
        return "";
    std::string rest(get + 5);
    rest = rest.substr(0, rest.find_first_of("?#"));
    // <fmt>/<id>/<library>
    size_t first = rest.find('/');
    if (first == std::string::npos)
        return "";
    size_t second = rest.find('/', first + 1);
    if (second == std::string::npos)
        return "";
    std::string library = rest.substr(second + 1);
    if (library.find('/') != std::string::npos)
        return "";
    return library;
}

bool removalEnabled()
{
    const char *value = config.remove != nullptr ? config.remove : "";
    return strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0 || strcmp(value, "1") == 0;
}

int removalLimit(int placed)
{
    if (config.removelimit > 0)
        return config.removelimit;
    return std::max(5, placed / 10);
}

bool removalWantsWalk() { return removalEnabled() && trusted && wantsWalk; }

void setCatalogueInstance(const std::string &instance) { instanceNow = instance; }

bool removedByDaemon(const uuid_t uuid)
{
    if (!loaded || !trusted)
        return false;
    return removedSet.count(uuidBytesOf(uuid)) != 0;
}

void loadPlaced()
{
    resetPlaced();
    if (!removalEnabled())
        return;
    loaded = true;
    std::string path = placedStatePath();
    removeReplacementLeftover(path.c_str());
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) {
            trusted = false;
            warn(Failure::other, "Error opening %s: %s; no book is removed or recorded for removal", path.c_str(),
                 strerror(errno));
        }
        errno = 0;
        return;
    }
    std::string text;
    std::string why;
    if (!readAll(fd.get(), text)) {
        trusted = false;
        warn(Failure::other, "Error reading %s: %s; no book is removed or recorded for removal", path.c_str(),
             strerror(errno));
        return;
    }
    if (!parsePlaced(text, state, why)) {
        trusted = false;
        resetPlaced();
        loaded = true;
        trusted = false;
        warn(Failure::other,
             "Error: %s is damaged (%s); every book is kept: no book is removed or recorded for removal until "
             "it is repaired or deleted",
             path.c_str(), why.c_str());
        return;
    }

    reindex();
    // A removal a kill interrupted: the file gone is a removal done; still
    // there (the same bytes or not) it was never unlinked, and stays.
    bool changed = false;
    for (size_t i = state.books.size(); i-- > 0;) {
        PlacedBook &book = state.books[i];
        if (!book.removing)
            continue;
        changed = true;
        struct stat st;
        if (lstat(book.path.c_str(), &st) != 0 && errno == ENOENT) {
            note("Finished the removal of %s, interrupted before", book.path.c_str());
            PlacedBook copy = book;
            dropRecord(i);
            removeEmptyFolder(copy);
        } else {
            note("Rolled back the removal of %s, interrupted before: the file is whole", book.path.c_str());
            // Its count of walks without it stands: the restart's walk asks again.
            book.removing = false;
        }
    }
    errno = 0;
    if (changed)
        savePlaced();
    // A walk that counted a book missing, or a removal refused (a limit the
    // owner may since have raised), is confirmed by a walk after a restart.
    for (const PlacedBook &book : state.books)
        wantsWalk = wantsWalk || book.misses > 0;
}

void notePlaced(const uuid_t uuid, const std::string &path, size_t folderLength, const std::string &library, bool ours)
{
    if (!loaded || !trusted)
        return;
    UuidBytes key = uuidBytesOf(uuid);
    forgetRemoved(key);
    // Rare (a book placed anew): only then are the records scanned.
    if (placedSet.count(key) != 0)
        dropRecords(UuidSet{key});
    if (ours) {
        PlacedBook book;
        book.uuid = key;
        book.instance = instanceNow;
        book.library = library;
        book.folderLength = folderLength;
        book.path = path;
        // Without every fact it would be removed on, it is never removed.
        if (fieldSafe(instanceNow) && fieldSafe(library) && fieldSafe(path) && !instanceNow.empty() &&
            !library.empty() && hashFile(path.c_str(), state.key, &book.size, &book.hash)) {
            placedSet.insert(key);
            state.books.push_back(std::move(book));
        } else {
            note("%s is not recorded for removal: its server, library or bytes cannot be told", path.c_str());
        }
        errno = 0;
    }
}

void savePlacedRecords()
{
    if (loaded && trusted)
        savePlaced();
}

Removal removeGoneBooks(const Book *books, int count, const WalkEnd &end, const std::string &urlLibrary)
{
    wantsWalk = false;
    if (!loaded || !trusted)
        return Removal{};
    bool complete = walkIsComplete(end);
    bool changed = false;
    UuidSet walked = complete ? walkSet(books, count) : UuidSet{};
    for (PlacedBook &book : state.books) {
        int misses = !complete ? 0 : walked.count(book.uuid) != 0 ? 0 : book.misses + 1;
        if (misses != book.misses) {
            book.misses = misses;
            changed = true;
        }
        if (book.misses == 1)
            wantsWalk = true;
    }
    if (!complete) {
        if (changed)
            savePlaced();
        note("The walk did not see the whole catalogue: no book is removed");
        return Removal{};
    }

    std::string library = walkLibrary(books, count, urlLibrary);
    UuidSet chosen;
    UuidSet deleted;  // by the owner already
    for (const PlacedBook &book : state.books) {
        if (book.misses < 2)
            continue;
        if (book.instance != instanceNow) {
            note("%s stays: placed from another Calibre installation (%s, now %s)", book.path.c_str(),
                 book.instance.c_str(), instanceNow.empty() ? "none" : instanceNow.c_str());
            continue;
        }
        if (library.empty() || book.library != library) {
            note("%s stays: placed from library %s, the catalogue is of %s", book.path.c_str(), book.library.c_str(),
                 library.empty() ? "an unknown library" : library.c_str());
            continue;
        }
        uint64_t size = 0, hash = 0;
        if (!hashFile(book.path.c_str(), state.key, &size, &hash)) {
            if (errno == ENOENT) {
                // The owner deleted it: nothing to remove, and it stays known.
                note("%s is gone from the reader already", book.path.c_str());
                deleted.insert(book.uuid);
            } else {
                note("%s stays: it cannot be read (%s)", book.path.c_str(), strerror(errno));
            }
            errno = 0;
            continue;
        }
        if (size != book.size || hash != book.hash) {
            note("%s stays: it is not the file that was placed (changed on the reader)", book.path.c_str());
            continue;
        }
        chosen.insert(book.uuid);
    }
    if (!deleted.empty()) {
        changed = true;
        dropRecords(deleted);
    }
    if (chosen.empty()) {
        toldLimitCount = -1;
        if (changed)
            savePlaced();
        return Removal{};
    }

    int limit = removalLimit(static_cast<int>(state.books.size()));
    int leaving = static_cast<int>(chosen.size());
    if (leaving > limit) {
        if (changed)
            savePlaced();
        // Unrecorded: not a failure to back off from, nor one towards the
        // toast of failing syncs. The owner has to decide, told once per count.
        if (toldLimitCount != leaving) {
            toldLimitCount = leaving;
            note("Error: %d books left the catalogue, more than the %d one walk may remove: none removed; "
                 "to allow it, set 'removelimit' in section '[sync]' of the config file to %d or more",
                 leaving, limit, leaving);
            if (updateMethod() != UpdateMethod::usb && ndbPresent())
                ndbToast(5000, "tomewick: " + std::to_string(leaving) + " books left the library",
                         "None removed: more than " + std::to_string(limit) + ". Set [sync] removelimit to allow it.");
        }
        return Removal{0, true};
    }
    toldLimitCount = -1;

    // The open book cannot be told apart: NickelDBus names the view, not the
    // book. While one is open, or nobody can say, every removal waits.
    if (!ndbPresent()) {
        if (changed)
            savePlaced();
        note("%d books left the catalogue; they stay: without NickelDBus the open book cannot be told",
             static_cast<int>(chosen.size()));
        return Removal{};
    }
    std::optional<std::string> view = ndbCurrentView();
    if (!view || *view == ndbReadingView) {
        wantsWalk = true;
        if (changed)
            savePlaced();
        note("%d books left the catalogue; they stay while a book is open on the reader",
             static_cast<int>(chosen.size()));
        return Removal{};
    }

    // The intent first, then the unlinks, then the records: a kill anywhere
    // leaves each book whole or gone, and loadPlaced finishes or rolls back.
    auto isChosen = [&chosen](const PlacedBook &b) { return chosen.count(b.uuid) != 0; };
    for (PlacedBook &book : state.books)
        book.removing = book.removing || isChosen(book);
    if (!savePlaced()) {
        for (PlacedBook &book : state.books)
            book.removing = book.removing && !isChosen(book);
        return Removal{};
    }
    // Owed before the first unlink, as a batch owes it before its records.
    oweRefreshForRemovals(static_cast<int>(chosen.size()));
    int removed = 0;
    std::vector<PlacedBook> gone;
    for (size_t i = state.books.size(); i-- > 0;) {
        PlacedBook &book = state.books[i];
        if (!isChosen(book))
            continue;
        if (unlink(book.path.c_str()) != 0 && errno != ENOENT) {
            throwError(ERROR_WARNING, "Error removing %s: %s; it stays", book.path.c_str(), strerror(errno));
            book.removing = false;
            book.misses = 0;
            continue;
        }
        errno = 0;
        throwError(ERROR_INFO, "Removed %s: it left the catalogue", book.path.c_str());
        gone.push_back(book);
        removed++;
    }
    UuidSet goneSet;
    for (const PlacedBook &book : gone) {
        goneSet.insert(book.uuid);
        if (removedSet.insert(book.uuid).second)
            state.removed.push_back(book.uuid);
    }
    dropRecords(goneSet);
    for (const PlacedBook &book : gone) {
        syncFolderOf(book.path.c_str());
        removeEmptyFolder(book);
    }
    savePlaced();
    return Removal{removed, false};
}

#include "downloads.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "batch.h"
#include "bookfile.h"
#include "config.h"
#include "curl.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "keyedhash.h"
#include "memory.h"
#include "partials.h"
#include "placed.h"
#include "uuids.h"
#include "xml.h"

namespace {

// Books refused for want of room and the bytes each needs: not asked for
// again until there is that much room (a transfer that could only stop again,
// or fill the storage to its last byte). Kept for the run: room is made
// between cycles, by the owner, not within one.
struct Refusal {
    int64_t needed = 0;
    bool exact = false;  // the book's size; else it needs at least `needed`
};
// Looked up per book of each walk, so indexed; under the process's key, so a
// catalogue cannot make its refused books share a bucket.
struct UuidHash {
    size_t operator()(const UuidBytes &uuid) const { return keyedHash(uuid.data(), uuid.size()); }
};
std::unordered_map<UuidBytes, Refusal, UuidHash> refusals;

Refusal *refusalOf(const uuid_t uuid)
{
    auto found = refusals.find(uuidBytesOf(uuid));
    return found == refusals.end() ? nullptr : &found->second;
}

void forgetRefusal(const uuid_t uuid) { refusals.erase(uuidBytesOf(uuid)); }

// "100 kB", "2.0 MB", "1.5 GB"; kB rounded up, so a byte is not "0 kB".
std::string sizeText(uint64_t bytes)
{
    char text[32];
    if (bytes < (uint64_t{1} << 20))
        snprintf(text, sizeof text, "%llu kB", static_cast<unsigned long long>((bytes + 1023) / 1024));
    else if (bytes < (uint64_t{1} << 30))
        snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
    else
        snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1 << 30));
    return text;
}

// Remembers that `book` needs `needed` bytes (or at least those) and names it
// in one line with the room there is (taken afresh).
void refuseForRoom(const Book *book, int64_t needed, bool exact)
{
    Refusal &refusal = refusals[uuidBytesOf(book->uuid)];
    refusal.needed = needed;
    refusal.exact = exact;
    Room room = fetchRoom();
    warn(Failure::storageFull, "Not enough room for book '%s': it needs %s%s, %s free (%s kept free for Nickel)",
               describeBook(book).c_str(), exact ? "" : "at least ",
               sizeText(static_cast<uint64_t>(needed)).c_str(), sizeText(room.free).c_str(),
               sizeText(room.kept).c_str());
}

// The length of the link of `book` whose href is `href`; -1 when not given.
int64_t lengthOf(const Book *book, const xmlChar *href)
{
    for (unsigned l = 0; l < book->linkCount; l++) {
        if (book->links[l].href == href)
            return book->links[l].length;
    }
    return -1;
}

// The author folder of `destination`, made once a cycle. A new one's name
// is flushed in its parent with the batch, before a book in it is recorded.
// False when the storage has no room left for it.
bool createFolder(DownloadCycle &cycle, const BookPath &destination, Batch &batch)
{
    std::string folder(destination.path.get(), destination.folderLength);
    if (cycle.knownFolders.count(folder) != 0)
        return true;
    requireBooksStorage(config.booksdir);
    if (mkdir(folder.c_str(), 0755) == 0)
        batch.folderMade();
    else if (storageFull(errno))
        return false;
    else if (errno != EEXIST)
        fatalError("Error creating directory %s: %s", folder.c_str(), strerror(errno));
    cycle.knownFolders.insert(std::move(folder));
    return true;
}

// The books seen without an acquisition link in this run. Calibre lists a
// new book a moment before its file is in place, often within the same
// second as the catalogue's time: the first sight of one makes the next
// cycle walk again; a book that has no file for good costs one walk more,
// so the list lives for the run, not for a cycle.
UuidList listedWithoutFile = {0, 0, nullptr, nullptr, 0, 0};

void noteListedWithoutFile(DownloadCycle &cycle, const uuid_t uuid)
{
    if (uuidListContains(&listedWithoutFile, uuid))
        return;
    pushUUID(&listedWithoutFile, uuid);
    cycle.lookAgain = true;
}

enum class Fetched { added, skipped, noRoom };

// What a batch placed counts for its cycle, also when a fault ends it.
struct Tally {
    DownloadCycle &cycle;
    const Batch &batch;
    ~Tally() { cycle.arrived += batch.arrived(); }
};

// The books found without a KEPUB on the server: not asked for one again (a
// 404 each cycle for each of them).
UuidList withoutKepub = {0, 0, nullptr, nullptr, 0, 0};

// Those of them whose EPUB did not arrive either, as the records of the file
// beside the downloaded-books file: only such a book would be asked for its
// KEPUB again after a restart (one that arrived is never asked for again),
// so the file stays as small as the books that keep failing.
std::string withoutKepubRecords;
bool withoutKepubLoaded = false;

std::string withoutKepubPath() { return std::string(config.downloadedbooksfile) + ".nokepub"; }

// Read at the first KEPUB a run would ask for: with formats that name none,
// the file is never touched. A file that cannot be read costs a 404 per book.
void loadWithoutKepub()
{
    if (withoutKepubLoaded)
        return;
    withoutKepubLoaded = true;
    std::string path = withoutKepubPath();
    removeReplacementLeftover(path.c_str());
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || !readAll(fd.get(), withoutKepubRecords))
        withoutKepubRecords.clear();
    withoutKepubRecords.resize(withoutKepubRecords.size() - withoutKepubRecords.size() % sizeof(uuid_t));
    for (size_t at = 0; at < withoutKepubRecords.size(); at += sizeof(uuid_t))
        pushUUID(&withoutKepub, reinterpret_cast<const unsigned char *>(withoutKepubRecords.data() + at));
}

// Keeps `uuid` in the file, replaced whole (a kill leaves the old one or the
// new one). A failed write costs only one KEPUB asked for after a restart.
void keepWithoutKepub(const uuid_t uuid)
{
    withoutKepubRecords.append(reinterpret_cast<const char *>(uuid), sizeof(uuid_t));
    replaceDurably(withoutKepubPath().c_str(), withoutKepubRecords, 0644);
}

// Fetches `book` from `address` as `extension`, of `length` bytes (-1: not
// known); see fetchBook. With `missing`, a 404 sets it and fetches nothing.
Fetched fetchFrom(DownloadCycle &cycle, Book *book, Batch &batch, TransferFault *fault, const char *address,
                  const char *extension, int64_t length, bool *missing = nullptr)
{
    CText url = URL(address);
    if (!url) {
        throwError(ERROR_WARNING, "Skipping book '%s': cannot resolve '%s'", describeBook(book).c_str(),
                   visibleText(address).c_str());
        return Fetched::skipped;
    }

    // The size it needs, when known before it is asked for: its link's
    // length, or what it was refused for before. The room is the storage's,
    // not that of a mount point left bare.
    requireBooksStorage(config.booksdir);
    Room room = fetchRoom();
    const Refusal *refused = refusalOf(book->uuid);
    int64_t needed = length >= 0 ? length : refused != nullptr ? refused->needed : 0;
    // Only the rest of a book cut before is asked for.
    if (length >= 0)
        needed = std::max<int64_t>(0,
                                   needed - static_cast<int64_t>(std::min<uint64_t>(keptBytes(book->uuid), INT64_MAX)));
    if (room.known && needed > 0 && static_cast<uint64_t>(needed) > room.forBooks) {
        refuseForRoom(book, needed, length >= 0 || refused->exact);
        return Fetched::noRoom;
    }

    BookPath destination = bookDestination(book, extension, 1);
    if (!createFolder(cycle, destination, batch)) {
        refuseForRoom(book, std::max<int64_t>(length, 1), length >= 0);
        return Fetched::noRoom;
    }
    // Two books may share author and title: never replace another one's
    // file. The names found taken (on FAT also those that differ only in
    // case) join the name's family for the rest of the cycle, so a name is
    // probed once; each try meets an existing file, so this ends. A free name
    // whose temporary may be that of a book in this batch may be that book's
    // name: the batch is put in place first, and the name is then seen
    // taken (or free) like any other.
    NameFamily &family = cycle.nameFamilies[destination.path.get()];
    if (family.next() > 1)
        destination = bookDestination(book, extension, family.next());
    for (;;) {
        if (family.taken(destination)) {
            destination = bookDestination(book, extension, family.next());
        } else if (batch.holds(temporaryPathFor(destination.path.get()))) {
            batch.complete();
        } else {
            break;
        }
    }

    const char *path = destination.path.get();
    std::string folder(path, destination.folderLength);
    printLine(path);
    // The path's names are made safe already; the address is the catalogue's.
    throwError(ERROR_INFO, "Downloading %s to %s\n", visibleText(url.get()).c_str(), path);
    requireBooksStorage(folder.c_str());
    NoRoom noRoom;
    int64_t limit = room.known ? static_cast<int64_t>(std::min<uint64_t>(room.forBooks, INT64_MAX)) : -1;
    if (cycle.beforeTransfer)
        cycle.beforeTransfer();
    // Recorded before it is made: no kill leaves a temporary nobody knows.
    std::string temporary = temporaryPathFor(path);
    Resumable kept = beginPartial(book->uuid, temporary);
    Resumption resumption;
    resumption.kept = kept.kept;
    resumption.etag = kept.etag;
    resumption.restarted = [book](const std::string &etag) { partialRestarted(book->uuid, etag); };
    resumption.cut = [book](uint64_t size) { return partialCut(book->uuid, size); };
    auto fetch = [&] {
        try {
            return curlFetchFile(url.get(), path, limit, &noRoom, fault, missing, &resumption);
        } catch (const ErrorJump &) {
            if (!resumption.keptTemporary)
                forgetPartial(book->uuid);
            throw;
        }
    };
    TemporaryFile fetched = fetch();
    if (fetched.path().empty())
        forgetPartial(book->uuid);
    if (missing != nullptr && *missing)
        return Fetched::skipped;
    if (noRoom.met) {
        bool exact = noRoom.exact || length >= noRoom.needed;
        refuseForRoom(book, noRoom.exact ? noRoom.needed : std::max(noRoom.needed, length), exact);
        return Fetched::noRoom;
    }
    forgetRefusal(book->uuid);

    // The same bytes under one of the taken names: this book is there already
    // (a kill before its record, or a state folder wiped by a reinstall).
    if (const BookPath *existing = family.holding(fetched.path().c_str())) {
        throwError(ERROR_INFO, "%s is already on the reader as %s", path, existing->path.get());
        batch.addPresent(book->uuid, existing->path.get(), existing->folderLength);
        return Fetched::added;
    }

    requireBooksStorage(folder.c_str());
    batch.addFetched(book->uuid, std::move(fetched), path, destination.folderLength,
                     libraryOfHref(address));
    return Fetched::added;
}

// Fetches one book into `batch` (see downloadBook and downloadBooks). A
// failed transfer sets *fault (when given) before its report; nothing else
// does. An EPUB that the owner would rather have as KEPUB is asked for as
// one first where the server is Calibre (its link has Calibre's shape,
// which a proxy keeps, where it may drop Calibre's headers); a 404 is
// remembered and the EPUB fetched at once.
Fetched fetchBook(DownloadCycle &cycle, Book *book, Batch &batch, TransferFault *fault = nullptr)
{
    const char *extension = nullptr;
    bool kepubFirst = false;
    const xmlChar *href = chooseBestFormat(book, &extension, &kepubFirst);
    if (href == nullptr || href[0] == '\0') {
        throwError(ERROR_WARNING, "Skipping book '%s': %s", describeBook(book).c_str(),
                   book->linkCount == 0 ? "no acquisition link" : "its link has no address");
        if (book->linkCount == 0)
            noteListedWithoutFile(cycle, book->uuid);
        return Fetched::skipped;
    }
    std::string kepub = kepubFirst ? kepubHref(asChars(href)) : "";
    if (!kepub.empty())
        loadWithoutKepub();
    if (kepub.empty() || uuidListContains(&withoutKepub, book->uuid))
        return fetchFrom(cycle, book, batch, fault, asChars(href), extension, lengthOf(book, href));

    bool missing = false;
    Fetched fetched = fetchFrom(cycle, book, batch, fault, kepub.c_str(), kepubExtension, -1, &missing);
    if (!missing)
        return fetched;
    pushUUID(&withoutKepub, book->uuid);
    throwError(ERROR_INFO, "No KEPUB of book '%s' on the server: fetching its EPUB", describeBook(book).c_str());
    try {
        fetched = fetchFrom(cycle, book, batch, fault, asChars(href), extension, lengthOf(book, href));
    } catch (const ErrorJump &) {
        keepWithoutKepub(book->uuid);
        throw;
    }
    if (fetched != Fetched::added)
        keepWithoutKepub(book->uuid);
    return fetched;
}

}  // namespace

int downloadBook(DownloadCycle &cycle, Book *book)
{
    Batch batch;
    Tally tally{cycle, batch};
    if (fetchBook(cycle, book, batch) != Fetched::added)
        return 0;
    batch.complete();
    return 1;
}

namespace {

// Books whose own transfer failed, as copies, for the later cycles (they
// outlive the harvest and the cycle that listed them), and their UUIDs: a
// catalogue of many such books must not make each one a scan.
struct FailedBooks {
    BookList books;
    UuidList ids = {0, 0, nullptr, nullptr, 0, 0};
} failed;

xmlChar *copyText(const xmlChar *text) { return text != nullptr ? xmlStrdup(text) : nullptr; }

void keepFailed(const Book &book)
{
    if (uuidListContains(&failed.ids, book.uuid))
        return;
    pushUUID(&failed.ids, book.uuid);
    if (failed.books.count == failed.books.capacity) {
        int capacity = failed.books.capacity == 0 ? 4 : failed.books.capacity * 2;
        failed.books.books = growZeroed(failed.books.books, failed.books.capacity, capacity);
        failed.books.capacity = capacity;
    }
    Book &copy = failed.books.books[failed.books.count++];
    copy.title = copyText(book.title);
    copy.author = copyText(book.author);
    uuid_copy(copy.uuid, book.uuid);
    copy.onDevice = 0;
    copy.linkCount = book.linkCount;
    copy.links = book.linkCount == 0 ? nullptr
                                     : static_cast<BookLink *>(mallocOrDie(
                                           static_cast<int32_t>(book.linkCount * sizeof(BookLink))));
    for (unsigned l = 0; l < book.linkCount; l++)
        copy.links[l] = {copyText(book.links[l].type), copyText(book.links[l].href), book.links[l].length};
}

}  // namespace

int failedBookCount() { return failed.books.count; }

int downloadBooks(DownloadCycle &cycle, Book *list, int count, int *failures)
{
    Batch batch;
    Tally tally{cycle, batch};
    bool prepared = false;
    try {
        for (int i = 0; i < count && !cycle.serverBusy; i++) {
            Book *book = &list[i];
            if (book->onDevice || uuidIsOnDevice(book->uuid) || uuidListContains(&cycle.tried, book->uuid))
                continue;
            // A records file that cannot be written must stop the cycle before a
            // book is fetched, not after it.
            if (!prepared)
                prepareDownloadedBooksFile();
            prepared = true;
            pushUUID(&cycle.tried, book->uuid);
            TransferFault fault = TransferFault::cycle;
            try {
                // Room may be made for it before a later cycle; the next
                // book may fit meanwhile.
                if (fetchBook(cycle, book, batch, &fault) == Fetched::noRoom) {
                    keepFailed(*book);
                    if (failures != nullptr)
                        (*failures)++;
                }
            } catch (const ErrorJump &) {
                // Only this book's answer failed (its file missing in Calibre, too
                // large for the time limit): the others need not wait for it.
                // Anything else would meet the next book too.
                // A busy server: the rest waits for the next walk, the books
                // fetched so far are put in place.
                if (fault == TransferFault::busy)
                    cycle.serverBusy = cycle.lookAgain = true;
                else if (fault != TransferFault::book)
                    throw;
                keepFailed(*book);
                if (failures != nullptr)
                    (*failures)++;
            }
            if (batch.full())
                batch.complete();
            if (cycle.betweenBooks)
                cycle.betweenBooks(batch);
        }
        batch.complete();
    } catch (const ErrorJump &) {
        // What arrived before the fault is put in place and recorded; on a
        // storage that is gone nothing is written, and the next cycle finds
        // what was renamed already by its bytes.
        if (onBooksStorage(config.booksdir))
            batch.complete();
        throw;
    }
    return batch.arrived();
}

int retryFailedBooks(DownloadCycle &cycle, int *failures)
{
    BookList pending;
    std::swap(pending.books, failed.books.books);
    std::swap(pending.count, failed.books.count);
    std::swap(pending.capacity, failed.books.capacity);
    freeUuidList(&failed.ids);
    // Whatever did not arrive stays kept: failed again, tried already in
    // this cycle, or not reached before a fault ended it.
    auto keepPending = [&pending] {
        for (int i = 0; i < pending.count; i++) {
            if (!uuidIsOnDevice(pending.books[i].uuid))
                keepFailed(pending.books[i]);
        }
    };
    int downloaded = 0;
    try {
        downloaded = downloadBooks(cycle, pending.books, pending.count, failures);
    } catch (const ErrorJump &) {
        keepPending();
        throw;
    }
    keepPending();
    return downloaded;
}

int booksToFetch(const Book *list, int count)
{
    UuidList counted = {0, 0, nullptr, nullptr, 0, 0};
    auto add = [&counted](const Book &book) {
        if (!book.onDevice && !uuidIsOnDevice(book.uuid) && !uuidListContains(&counted, book.uuid))
            pushUUID(&counted, book.uuid);
    };
    for (int i = 0; i < count; i++)
        add(list[i]);
    for (int i = 0; i < failed.books.count; i++)
        add(failed.books.books[i]);
    int books = static_cast<int>(counted.count);
    freeUuidList(&counted);
    return books;
}

void clearFailedBooks()
{
    failed.books.reset();
    freeUuidList(&failed.ids);
}

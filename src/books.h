// A catalogue entry, and what is not split off yet: batch, downloads.
#pragma once

#include <cstdint>
#include <string>
#include <libxml/xmlstring.h>
#include <uuid/uuid.h>

struct BookLink {
    xmlChar *type;   // null when the link has no type
    xmlChar *href;   // as written in the feed; null when absent
    int64_t length;  // the file's size in bytes by its length attribute; -1 when not given
};

// One catalogue entry. Texts come from libxml2 (xmlFree); `links` from reallocOrDie.
struct Book {
    xmlChar *title;   // null when the entry has none
    xmlChar *author;  // the last author name; null when none
    uuid_t uuid;      // all zero until an id has been parsed
    int onDevice;     // uuid was in the known-book set when the id was read
    unsigned linkCount;
    BookLink *links;  // the acquisition links in document order; null while linkCount is 0
};

// Releases `count` books and the array; null does nothing.
void freeBooks(Book *list, int count);

// Owns a harvest array; releases it with freeBooks.
class BookList {
public:
    BookList() = default;
    BookList(const BookList &) = delete;
    BookList &operator=(const BookList &) = delete;
    ~BookList() { reset(); }

    Book *books = nullptr;
    int count = 0;      // filled slots
    int capacity = 0;   // allocated slots, all zero beyond `count`

    void reset()
    {
        freeBooks(books, count);
        books = nullptr;
        count = capacity = 0;
    }
};

// How a book is named in its reports: its title made visible, or its UUID.
std::string describeBook(const Book *book);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <uuid/uuid.h>
#include <vector>

#include "files.h"

// Remembers the file system config.booksdir is on; for start-up, right after
// the settings were read from that storage. Until then, and when the folder
// cannot be looked at, nothing is checked.
void noteBooksStorage();

// True while `folder` is on the storage of start-up (or nothing was noted).
bool onBooksStorage(const char *folder);

// Nothing is written under config.booksdir once its storage is unmounted
// (Nickel holds it for a USB connection): a file made then would land on the
// root file system below the empty mount point, hidden once the storage is
// back. The cycle is abandoned and the next one finds the storage again.
// Level 1 unless onBooksStorage(folder).
void requireBooksStorage(const char *folder);

// What the storage of config.booksdir holds free for books: statvfs's free
// bytes less what is kept free for Nickel (keptFree). `known` is false when
// the folder cannot be looked at; nothing is then checked.
struct Room {
    bool known;
    uint64_t free;
    uint64_t kept;
    uint64_t forBooks;  // free - kept, 0 when that is less
};
Room fetchRoom();

// The bytes kept free on a storage of `total` bytes: config.keepfree kB
// when it is 0 or more; otherwise the larger of 20 MB and 2 % of it.
uint64_t keptFree(uint64_t total);

// The clock of a batch's time bound; tests set their own.
using BatchClock = std::chrono::steady_clock::time_point (*)();
extern BatchClock batchClock;

// The books fetched but not yet in place, flushed together. The write-back
// of each is started during its transfer, its file closed then (only the one
// being transferred is ever open), and waited for at the end through a new
// opening, which
// also reports a failed write of that book's bytes (syncfs does not before
// Linux 5.8, so a record could name a book that is not there); then one
// syncfs for what the book files need besides their bytes, the renames, and
// one syncfs for the new names. A flush of each file and each folder would
// cost the storage one cache flush (and on FAT one write of the same
// allocation table) per book; syncfs also writes what others left unwritten
// on the storage, which on the reader is Nickel's database and flushed by
// Nickel anyway.
class Batch {
public:
    // After its first book; or batchCapacity books.
    static constexpr auto maxAge = std::chrono::seconds(3);

    Batch() = default;
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    // A fetched book, to take the name `path` once its bytes are on disk;
    // its temporary is closed here.
    void addFetched(const uuid_t uuid, TemporaryFile fetched, std::string path, size_t folderLength);
    // A book found on the storage already as `path`: recorded with the batch,
    // once that file is known to be on disk too.
    void addPresent(const uuid_t uuid, std::string path, size_t folderLength);
    // A folder was made in config.booksdir: its name is flushed with the batch.
    void folderMade() { folderMade_ = true; }
    bool full() const;
    // True when `temporary` may name the temporary of a book in this batch
    // (see nameKey).
    bool holds(const std::string &temporary) const;
    // Makes the batch's files durable, renames them into place, makes the
    // names durable (folders, and config.booksdir after a new folder), owes
    // their refresh (oweRefresh, on disk), then records the batch's books
    // with one append and one flush; returns how
    // many arrived. A book whose write, flush or rename fails is reported
    // and not recorded, the others go on; the last such report is level 1,
    // once every other book is recorded. Level 1 before a rename when the
    // storage is gone (nothing more renamed or recorded).
    int complete();
    // Books recorded by complete() so far.
    int arrived() const { return arrived_; }

private:
    struct Entry {
        uuid_t uuid;
        TemporaryFile fetched;  // closed; an empty path for a book found present
        std::string path;
        size_t folderLength;
        std::string key;  // nameKey of the temporary's path
        int error;        // of the temporary's close, 0 when none
    };
    std::vector<Entry> entries_;
    std::chrono::steady_clock::time_point started_;
    bool folderMade_ = false;
    int arrived_ = 0;
};

// Starts a cycle's bookkeeping: which books were tried, how many arrived.
void beginDownloadCycle();

// Books placed (or found present) since beginDownloadCycle.
int arrivedThisCycle();

// True when this cycle left books for the next walk to look at: one listed
// without an acquisition link, first seen so in this run (its file may be on
// its way), or books not asked for once a busy server ended the fetching.
bool booksToLookAtAgain();

// Downloads every book not on the device and not tried yet in this cycle;
// returns how many were downloaded. Books go in batches of 3 seconds of
// transfers (at most 256 books): fetched to their temporaries (each closed
// once its write-back has started, so only the file being transferred is
// open), made durable together, renamed, their folders' names made durable,
// the refresh they need owed (oweRefresh), then recorded with one append and
// one flush, so a power cut costs at most one batch's transfers. A book whose
// own transfer fails (an HTTP status, the config.timeout limit) is reported,
// counted in *failures, kept for retryFailedBooks, and the next book goes
// on; so is a book that does not fit the storage (below). Any other failure
// ends the cycle (level 1) as before, once the books fetched before it are in
// place and recorded (unless the storage is gone). A busy server's answer
// (429, or 503 with a Retry-After) fails that book alike and ends the
// fetching for the cycle: this call and later ones in it ask for nothing more.
//
// A book whose size (the acquisition link's length, or the answer's
// Content-Length, checked before a byte of it is written) exceeds
// fetchRoom().forBooks is not fetched; one that meets a full storage on the
// way loses its temporary the same way. Either is named in one level-2 line
// with the size it needs and the room there is, and is tried again (no
// earlier) once the room has grown to the size it was refused for.
int downloadBooks(Book *list, int count, int *failures = nullptr);


// Tries again the books whose own transfer failed in earlier cycles, unless
// they arrived or were tried in this cycle; like downloadBooks. A failure
// that ends the cycle keeps those not yet arrived for the next one.
int retryFailedBooks(int *failures);

// Books waiting for such a retry.
int failedBookCount();

// Forgets them (the service never does; tests and benchmarks start afresh).
void clearFailedBooks();

// Downloads one book into config.booksdir and records it, a batch of its
// own; returns 1, or 0 when the book offers nothing to fetch or does not fit
// the storage (skipped with a level-2 report).
// When a book of the same name is there already with the very same bytes,
// it is recorded and no numbered copy is made. Level 1 when the storage of
// config.booksdir is no longer the one of start-up.
int downloadBook(Book *book);

// The batch: books fetched to their temporaries made durable, put in place
// and recorded together; and the guard of the storage they go to (its room,
// and that it is still the one of start-up).
#pragma once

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
    // its temporary is closed here. `library` is the one its acquisition
    // link named (for the removal's records).
    void addFetched(const uuid_t uuid, TemporaryFile fetched, std::string path, size_t folderLength,
                    std::string library = "");
    // A book found on the storage already as `path`: recorded with the batch,
    // once that file is known to be on disk too (never removed: it may not
    // be the daemon's).
    void addPresent(const uuid_t uuid, std::string path, size_t folderLength);
    // A folder was made in config.booksdir: its name is flushed with the batch.
    void folderMade() { folderMade_ = true; }
    // True once the batch is to be completed: maxAge after its first book,
    // or at its count.
    bool full() const;
    // True when `temporary` may name the temporary of a book in this batch
    // (see nameKey).
    bool holds(const std::string &temporary) const;
    // Makes the batch's files durable, renames them into place, makes the
    // names durable (folders, and config.booksdir after a new folder), owes
    // their refresh (oweRefresh, on disk), then records the batch's books
    // with one append and one flush (and, with removal on, the fetched ones
    // in the removal's records); returns how
    // many arrived. A book whose write, flush or rename fails is reported
    // and not recorded, the others go on; the last such report is level 1,
    // once every other book is recorded; a report of a storage without room
    // (ENOSPC, EDQUOT) carries Failure::storageFull. Level 1 before a rename
    // when the storage is gone (nothing more renamed or recorded). The
    // records of the temporaries are flushed before the storage is, and
    // those of the batch's books forgotten at the end.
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
        std::string library;
    };
    std::vector<Entry> entries_;
    std::chrono::steady_clock::time_point started_;
    bool folderMade_ = false;
    int arrived_ = 0;
};

// The downloads: the books not on the device fetched in batches, and the
// books whose own transfer failed tried again in later cycles.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bookfile.h"
#include "books.h"
#include "uuids.h"

class Batch;

// What the downloads of one cycle keep track of, and no longer: the cycle
// (syncOnce) makes one and hands it to each call of its downloads, so
// nothing of it is seen by the next cycle.
struct DownloadCycle {
    DownloadCycle() = default;
    DownloadCycle(const DownloadCycle &) = delete;
    DownloadCycle &operator=(const DownloadCycle &) = delete;
    ~DownloadCycle() { freeUuidList(&tried); }

    // The books tried: one that a changing catalogue lists twice is fetched
    // once, and a failed one is not tried again until the next cycle.
    UuidList tried = {0, 0, nullptr, nullptr, 0, 0};
    // Books placed (or found present), also by calls a fault ended.
    int arrived = 0;
    // The author folders made or found: the next book of the same author
    // asks the storage for nothing.
    std::unordered_set<std::string> knownFolders;
    // The name families found, by the path of their copy 1.
    std::unordered_map<std::string, NameFamily> nameFamilies;
    // The cycle left books for the next walk to look at: one listed without
    // an acquisition link, first seen so in this run (its file may be on its
    // way), or books not asked for once a busy server ended the fetching.
    bool lookAgain = false;
    // A busy server's answer ended the fetching: nothing more is asked for.
    bool serverBusy = false;
    // Called before each book's transfer (the cycle's Wi-Fi keepalive).
    std::function<void()> beforeTransfer;
    // Called after each book's try in downloadBooks with its batch, which it
    // may complete (the cycle's progress); it may report like the batch.
    std::function<void(Batch &)> betweenBooks;
};

// Downloads every book not on the device and not tried yet in `cycle`;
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
// Each temporary is recorded before it is made (partials). A book whose
// transfer is cut (the connection, a stall, the time limit) keeps the bytes
// of an answer with an ETag there, and its next try asks for the rest.
//
// A book whose size (the acquisition link's length, or the answer's
// Content-Length, checked before a byte of it is written) exceeds
// fetchRoom().forBooks is not fetched; one that meets a full storage on the
// way loses its temporary the same way. Either is named in one level-2 line
// with the size it needs and the room there is, and is tried again (no
// earlier) once the room has grown to the size it was refused for.
int downloadBooks(DownloadCycle &cycle, Book *list, int count, int *failures = nullptr);

// Tries again the books whose own transfer failed in earlier cycles, unless
// they arrived or were tried in this cycle; like downloadBooks. A failure
// that ends the cycle keeps those not yet arrived for the next one.
int retryFailedBooks(DownloadCycle &cycle, int *failures);

// The distinct books that downloadBooks of `list` and then retryFailedBooks
// would try in a fresh cycle: those not on the device.
int booksToFetch(const Book *list, int count);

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
int downloadBook(DownloadCycle &cycle, Book *book);

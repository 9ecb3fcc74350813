// The books the daemon placed itself ("<downloadedbooksfile>.placed"), and
// their removal once they left the catalogue ([sync] remove = yes). Removal
// destroys an owner's data (reading positions, highlights, collections go
// with the book): every doubt keeps the book and says why.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <uuid/uuid.h>
#include <vector>

#include "books.h"
#include "harvest.h"

using UuidBytes = std::array<unsigned char, 16>;

// `uuid` as a value that containers can hold and compare.
inline UuidBytes uuidBytesOf(const uuid_t uuid)
{
    UuidBytes bytes;
    memcpy(bytes.data(), uuid, bytes.size());
    return bytes;
}

// One book the daemon placed: what it must still be to be removed.
struct PlacedBook {
    UuidBytes uuid{};
    uint64_t size = 0;
    uint64_t hash = 0;        // SipHash-2-4 of the bytes under the file's key
    int misses = 0;           // complete walks in a row without it
    bool removing = false;    // its removal was begun (intent on disk)
    std::string instance;     // the server's Calibre-Instance-Id when placed
    std::string library;      // the library its acquisition link named
    size_t folderLength = 0;  // of its folder in `path`
    std::string path;
};

// The whole state file. `key` is fixed per file (written in it), so the
// hashes stay comparable across runs.
struct PlacedState {
    unsigned char key[16] = {};
    std::vector<PlacedBook> books;
    std::vector<UuidBytes> removed;  // removed by the daemon: fetched again when back
};

// The file's text: a header line, the key, then one line per book and one per
// removed UUID; fields are separated by tabs, the path last.
std::string formatPlaced(const PlacedState &state);
// The state in `text`; false with the reason in `why` for anything but what
// formatPlaced writes (nothing of a partial reading is to be trusted).
bool parsePlaced(const std::string &text, PlacedState &state, std::string &why);

// The library named in an acquisition href "/get/<fmt>/<id>/<library>", or
// "" when it names none.
std::string libraryOfHref(const char *href);

// True when [sync] remove is on.
bool removalEnabled();

// Start-up, with removal on: loads the state (a corrupt file: level 2, and
// nothing is removed or recorded while it stays), then finishes or rolls
// back a removal a kill interrupted.
void loadPlaced();

// True when the daemon removed this book: it is then no longer on the reader
// for the known-book check.
bool removedByDaemon(const uuid_t uuid);

// The Calibre-Instance-Id of the catalogue this cycle reads ("" when absent).
void setCatalogueInstance(const std::string &instance);

// A book just put in place by the daemon at `path` (recorded in the
// downloaded-books file already): its record, in memory until
// savePlacedRecords. `library` as libraryOfHref. A book found present
// (`ours` false) gets no record, only leaves the removed list.
void notePlaced(const uuid_t uuid, const std::string &path, size_t folderLength, const std::string &library, bool ours);
// Writes the records durably (a failure: level 2, and they stay in memory).
void savePlacedRecords();

// What removeGoneBooks did.
struct Removal {
    int removed = 0;       // books removed: their refresh is owed
    bool refused = false;  // more than removalLimit() would have gone: none did
};

// After a walk of `count` books: counts the walk for each record, and when it
// was complete removes the books gone from two complete walks in a row that
// pass every check. More than removalLimit(): nothing removed, and the line
// and the toast that say how to allow it, unrecorded (a refusal is no failed
// sync), the first time and whenever that number changes.
Removal removeGoneBooks(const Book *books, int count, const WalkEnd &end, const std::string &urlLibrary);

// The most books one walk may remove: [sync] removelimit when above 0, else
// the larger of 5 and 10 % of `placed`.
int removalLimit(int placed);

// True while a record waits for its confirming walk, or a removal waits for
// the open book: the next cycle walks even when the catalogue did not move.
bool removalWantsWalk();

// The state file's path: "<downloadedbooksfile>.placed".
std::string placedStatePath();

// For tests: the state in memory, and whether it is trusted.
const PlacedState &placedState();
void resetPlaced();

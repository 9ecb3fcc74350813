// The temporaries the daemon makes on the storage, in a state file of its own
// ("<downloadedbooksfile>.partial"): each is recorded before it is made, so
// none is ever left unknown; one whose transfer was cut keeps its bytes and
// the ETag of their answer, for a transfer that asks for the rest; those of
// books no longer wanted go after a complete walk.
#pragma once

#include <cstdint>
#include <string>
#include <uuid/uuid.h>
#include <vector>

#include "books.h"
#include "placed.h"

// One temporary the daemon made.
struct PartialRecord {
    UuidBytes uuid{};
    uint64_t flushed = 0;  // bytes put on disk before this record claimed them
    std::string etag;      // of the answer its bytes came from; "": nothing to go on from
    std::string path;      // the temporary's
};

// The file: the boot it was written afresh in and the records.
struct PartialsState {
    std::string boot;
    std::vector<PartialRecord> records;
};

// The file's text as written afresh: a header line, the boot line, one line
// per temporary; fields separated by tabs, the path last. Each change of the
// same boot is appended to it as lines of its own: a "part" line replaces
// the record of its book (and any other at its path), a "gone" line with the
// book's UUID ends it.
std::string formatPartials(const PartialsState &state);
// The state in `text`; false with the reason in `why` for anything but what
// formatPartials and those appended lines make. A last line without its line
// end (an append a power cut tore) is left out.
bool parsePartials(const std::string &text, PartialsState &state, std::string &why);

// The state file's path: "<downloadedbooksfile>.partial".
std::string partialsPath();

// Where the boot's identity is read; tests point it at a file of their own.
extern const char *bootIdFile;

// Start-up: reads the records (a file that cannot be read: an info line, and
// none). A record whose temporary is gone, or is no regular file with a
// temporary's name inside config.booksdir, goes; one whose folder is not
// `onStorage` stays as it is. After a reboot a temporary keeps only the
// bytes flushed before its record claimed them (a power cut may have left
// anything after them); within one boot a kill loses nothing written, and
// the whole file counts.
void loadPartials(bool (*onStorage)(const char *folder));

// What a transfer may go on from: bytes of the answer tagged `etag`.
struct Resumable {
    uint64_t kept = 0;
    std::string etag;
};

// Records `temporary` as the one of `uuid`, before it is made. The other
// temporary of that book (a name it no longer has) is removed, and the
// record of any other book at that path goes (the new file replaces it).
// Returns what may be gone on from: the temporary's size and ETag, when it
// has both. A record that cannot be written is a level-2 report (once until
// one is written again) and the transfer goes on as one from byte 0.
Resumable beginPartial(const uuid_t uuid, const std::string &temporary);

// The bytes of an answer from byte 0, tagged `etag` ("" none), go into the
// book's temporary (emptied) from now on: recorded before the first of them,
// on disk first when the record claimed flushed bytes. Never throws (called
// inside a transfer); a failed write is reported as beginPartial's and
// leaves nothing to go on from in this run.
void partialRestarted(const uuid_t uuid, const std::string &etag) noexcept;

// A cut transfer left `size` bytes in the book's temporary, flushed: true
// when they are worth keeping (they have an ETag) and their record is on
// disk; false: the temporary is to go.
bool partialCut(const uuid_t uuid, uint64_t size);

// The book's temporary is gone (renamed into place, or removed): its record
// goes, with one write for all of `uuids`.
void forgetPartials(const std::vector<UuidBytes> &uuids);
void forgetPartial(const uuid_t uuid);

// The bytes kept for the book, 0 when none: a transfer needs room only for
// the rest.
uint64_t keptBytes(const uuid_t uuid);

// Before the storage is flushed: the records of what is on it, on disk.
void flushPartials();

// After a walk of `count` books that walkIsComplete: removes each recorded
// temporary whose book is not in the walk or is on the reader, if it is
// still a regular file with a temporary's name inside config.booksdir and
// `onStorage` of its folder, and its record; a temporary found gone loses
// its record. Returns how many were removed.
int removeUnwantedPartials(const Book *books, int count, const WalkEnd &end, bool (*onStorage)(const char *folder));

// For tests: the records in memory; a start with none.
PartialsState &partialsState();
void resetPartials();

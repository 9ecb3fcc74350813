// The known-book set: UUIDs of the books already on the reader, from the
// downloaded-books file and from Calibre's metadata file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <uuid/uuid.h>

// A plain list in the order of addition, duplicates kept. Lookups go through
// a hash index beside it, so they cost O(1) instead of a scan of the list.
struct UuidList {
    unsigned count;
    unsigned capacity;
    uuid_t *uuids;        // capacity slots, grown in steps of 16; null while capacity is 0
    uint32_t *index;      // open addressing over `uuids`: slot + 1, or 0 when empty
    uint32_t indexSize;   // power of two, or 0 before the first insertion
    uint32_t indexUsed;   // distinct UUIDs in the index (duplicates are listed, not indexed)
};

// The process-wide set: empty at start, filled by loadUUIDs, grown by rememberUUID.
extern UuidList uuidsOnDevice;

// Appends a copy of `uuid` to `list`; `uuid` may point into the list itself.
void pushUUID(UuidList *list, const uuid_t uuid);

// 1 if `list` holds `uuid`, else 0.
int uuidListContains(const UuidList *list, const uuid_t uuid);

// Releases the list's storage and leaves it empty. The service never calls
// it on uuidsOnDevice; tests and benchmarks do.
void freeUuidList(UuidList *list);

// Start-up load: the downloaded-books file, then Calibre's metadata file.
void loadUUIDs();

// Replaces uuidsOnDevice with the records of config.downloadedbooksfile.
// A missing file is a warning; an unusable one ends the process. A record
// whose read fails is reported and left out of the set.
void loadUUIDsDownloaded();

// Appends every UUID that follows a "uuid" string in
// config.calibremetadatafile to uuidsOnDevice. A missing file is a warning;
// an unreadable or malformed one ends the process.
void loadUUIDsCalibre();

// 1 if `uuid` is in uuidsOnDevice, else 0.
int uuidIsOnDevice(const uuid_t uuid);

// Opens the downloaded-books file as rememberUUID does (created if missing,
// a trailing partial record cut off) and closes it again: called before a
// cycle's first download, so a file that cannot be opened ends the process
// before a book is fetched rather than after.
void prepareDownloadedBooksFile();

// Adds `uuid` to uuidsOnDevice and appends it to the downloaded-books file,
// flushed to disk before it returns. A trailing partial record left by a
// crash is dropped first, so every record stays 16-byte aligned. Any
// failure to record it ends the process.
void rememberUUID(const uuid_t uuid);

// rememberUUID for `count` UUIDs at once: one append, one flush.
void rememberUUIDs(const uuid_t *uuids, size_t count);

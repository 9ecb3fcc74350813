// The known-book set: UUIDs of the books already on the reader.
#pragma once

#include <cstdint>
#include <uuid/uuid.h>

// A plain list in the order of addition, duplicates kept. Lookups go through
// a hash index beside it (indices into `uuids`), so they cost O(1).
struct UuidList {
    unsigned count;
    unsigned capacity;
    uuid_t *uuids;        // capacity slots, grown in steps of 16
    uint32_t *index;      // open addressing: slot + 1, or 0 when empty
    uint32_t indexSize;   // power of two, or 0 before the first lookup table
};

extern UuidList uuidsOnDevice;

// Appends a copy of `uuid` to `list`.
void pushUUID(UuidList *list, const uuid_t uuid);
// 1 if `list` holds `uuid`, else 0.
int uuidListContains(const UuidList *list, const uuid_t uuid);

// Start-up load: the downloaded-books file, then Calibre's metadata file.
void loadUUIDs();
void loadUUIDsDownloaded();
void loadUUIDsCalibre();

// 1 if `uuid` is in uuidsOnDevice, else 0.
int uuidIsOnDevice(const uuid_t uuid);

// Adds `uuid` to uuidsOnDevice and appends it to the downloaded-books file,
// flushed to disk before it returns.
void rememberUUID(const uuid_t uuid);

// The known-book set: UUIDs of the books already on the reader, from the
// downloaded-books file and from Calibre's metadata file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <uuid/uuid.h>

// A plain list in the order of addition, duplicates kept. Lookups go through
// a hash index beside it, so they cost O(1) instead of a scan of the list;
// its hash is keyed by random bytes drawn once per process, so a server
// cannot pick UUIDs that share a slot.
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

// Replaces `list` with the records of the downloaded-books file open at `fd`,
// read in one read as a rule; `name` is the file's name in reports. Reports
// as loadUUIDsDownloaded does once the file is open.
void loadUUIDsDownloadedFrom(int fd, const char *name, UuidList *list);

// Appends every UUID that follows a "uuid" string in
// config.calibremetadatafile to uuidsOnDevice. A missing file is a warning;
// an unreadable or malformed one ends the process.
void loadUUIDsCalibre();

// Scans the metadata file open at `fd` in 64 KB pieces and appends its UUIDs
// to `list`; `name` is the file's name in reports. A failed read or a
// malformed text ends the process.
void loadUUIDsCalibreFrom(int fd, const char *name, UuidList *list);

// How the tokenizer judges a metadata text.
enum class MetadataVerdict {
    accepted,
    invalid,    // malformed
    truncated,  // ends inside a string, an object or an array
};

// The metadata scan, in constant memory whatever the text's length: takes a
// text in pieces of any size and appends to `list` every UUID whose string
// follows a "uuid" string. It judges every text as jsmn (lenient, without
// parent links) counting and then filling its tokens does, and on a text it
// accepts finds the same UUIDs in the same order. A rejected text may have
// added some UUIDs before its fault was seen. Memory grows only with the
// depth of the open objects and arrays, one bit a level beyond the first 256.
class MetadataScanner {
public:
    explicit MetadataScanner(UuidList *list) : list_(list) {}
    MetadataScanner(const MetadataScanner &) = delete;
    MetadataScanner &operator=(const MetadataScanner &) = delete;
    ~MetadataScanner();

    void feed(const char *bytes, size_t size);
    // The verdict on all that was fed; call once, after the last piece.
    MetadataVerdict finish();

private:
    enum class Lex : uint8_t { between, string, escape, unicode, primitive, ended, failed };

    void fail(MetadataVerdict verdict);
    void openToken(bool object);
    void closeToken(bool object);
    void leafToken(bool string);
    void capture(const char *bytes, size_t size);

    UuidList *list_;
    Lex lex_ = Lex::between;
    MetadataVerdict failure_ = MetadataVerdict::accepted;
    unsigned hexLeft_ = 0;
    bool anyToken_ = false;

    // jsmn's structure, reduced to what its verdicts depend on: a closing
    // bracket closes the innermost open container, whatever ':' and ','
    // did before it. The open containers' kinds, a bit each (1: object).
    bool structureInvalid_ = false;
    uint64_t openCount_ = 0;
    uint64_t *opens_ = inlineOpens_;
    uint64_t openWords_ = 4;
    uint64_t inlineOpens_[4];

    // The current string's first bytes: enough to tell "uuid" and a UUID.
    bool wantValue_ = false;
    size_t textLength_ = 0;
    char text_[40];
};

// A whole text at once through MetadataScanner.
MetadataVerdict scanMetadata(const char *bytes, size_t size, UuidList *list);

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

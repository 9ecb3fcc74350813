#include "uuids.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "keyedhash.h"
#include "memory.h"
#include "placed.h"

UuidList uuidsOnDevice = {0, 0, nullptr, nullptr, 0, 0};

namespace {

constexpr unsigned growthStep = 16;
constexpr uint32_t minIndexSize = 64;

// Byte count for the allocators, which take int32_t; -1 (reported by them as
// out of memory) when the request does not fit, so it can never wrap.
int32_t allocSize(uint64_t count, uint64_t size)
{
    uint64_t bytes = count * size;  // callers keep count below 2^60
    return bytes <= INT32_MAX ? static_cast<int32_t>(bytes) : -1;
}

// The index's hash is keyed: with a fixed one a server could serve UUIDs
// that all share a slot and make every insert a scan of the set.
uint32_t hashUUID(const unsigned char *uuid) { return static_cast<uint32_t>(keyedHash(uuid, 16)); }

// Makes room for `distinct` UUIDs in the index at a load of at most 1/2.
void reserveIndex(UuidList *list, uint64_t distinct)
{
    uint32_t size = std::max(list->indexSize, minIndexSize);
    while (size / 2 < distinct && size < (1U << 31))
        size *= 2;
    if (size == list->indexSize)
        return;

    auto *index = growZeroed<uint32_t>(nullptr, 0, size);
    uint32_t mask = size - 1;
    for (uint32_t i = 0; i < list->indexSize; i++) {
        uint32_t entry = list->index[i];
        if (entry == 0)
            continue;
        uint32_t p = hashUUID(list->uuids[entry - 1]) & mask;
        while (index[p] != 0)
            p = (p + 1) & mask;
        index[p] = entry;
    }
    free(list->index);
    list->index = index;
    list->indexSize = size;
}

// Indexes slot `slot` unless an equal UUID is indexed already: duplicates
// stay in the list, but one index entry answers for all of them.
void indexSlot(UuidList *list, unsigned slot)
{
    reserveIndex(list, static_cast<uint64_t>(list->indexUsed) + 1);
    uint32_t mask = list->indexSize - 1;
    uint32_t p = hashUUID(list->uuids[slot]) & mask;
    while (list->index[p] != 0) {
        if (uuid_compare(list->uuids[list->index[p] - 1], list->uuids[slot]) == 0)
            return;
        p = (p + 1) & mask;
    }
    list->index[p] = slot + 1;
    list->indexUsed++;
}

// One piece of the metadata file per read: the scan keeps nothing else of it.
constexpr size_t metadataPiece = 64 * 1024;

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// What jsmn takes into a primitive: a byte its lenient mode neither ends one
// at nor rejects. Bytes above 127 are rejected whether char is signed or not.
bool isPrimitiveByte(char c)
{
    auto u = static_cast<unsigned char>(c);
    return u >= 32 && u < 127;
}

bool endsPrimitive(char c)
{
    switch (c) {
    case ':':
    case '\t':
    case '\r':
    case '\n':
    case ' ':
    case ',':
    case ']':
    case '}':
    case '\0':
        return true;
    default:
        return false;
    }
}

}  // namespace

void pushUUID(UuidList *list, const uuid_t uuid)
{
    // `uuid` may live in the array that the re-allocation below moves.
    uuid_t copy;
    uuid_copy(copy, uuid);
    if (list->count == list->capacity) {
        list->capacity += growthStep;
        list->uuids = static_cast<uuid_t *>(reallocOrDie(list->uuids, allocSize(list->capacity, sizeof(uuid_t))));
    }
    uuid_copy(list->uuids[list->count], copy);
    indexSlot(list, list->count);
    list->count++;
}

int uuidListContains(const UuidList *list, const uuid_t uuid)
{
    if (list->indexSize == 0)
        return 0;
    uint32_t mask = list->indexSize - 1;
    for (uint32_t p = hashUUID(uuid) & mask; list->index[p] != 0; p = (p + 1) & mask) {
        if (uuid_compare(list->uuids[list->index[p] - 1], uuid) == 0)
            return 1;
    }
    return 0;
}

void freeUuidList(UuidList *list)
{
    free(list->uuids);
    free(list->index);
    *list = UuidList{0, 0, nullptr, nullptr, 0, 0};
}

int uuidIsOnDevice(const uuid_t uuid)
{
    // A book the daemon removed is fetched again when it is back.
    return uuidListContains(&uuidsOnDevice, uuid) && !removedByDaemon(uuid);
}

void loadUUIDs()
{
    loadUUIDsDownloaded();
    loadUUIDsCalibre();
}

void loadUUIDsDownloaded()
{
    const char *path = config.downloadedbooksfile;
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        freeUuidList(&uuidsOnDevice);
        // A missing file is the state before the first download.
        if (err != ENOENT)
            fatalError("Error stat()ing downloaded books file %s: %s", path, strerror(err));
        throwError(ERROR_WARNING, "Error stat()ing downloaded books file %s: %s", path, strerror(err));
        return;
    }
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        fatalError("Error opening downloaded books file %s: %s", path, strerror(errno));
    loadUUIDsDownloadedFrom(fd.get(), path, &uuidsOnDevice);
}

void loadUUIDsDownloadedFrom(int fd, const char *name, UuidList *list)
{
    freeUuidList(list);
    struct stat st;
    if (fstat(fd, &st) != 0)
        fatalError("Error stat()ing downloaded books file %s: %s", name, strerror(errno));
    uint64_t records = static_cast<uint64_t>(st.st_size) / sizeof(uuid_t);
    if (records == 0)
        return;
    list->uuids = static_cast<uuid_t *>(mallocOrDie(allocSize(records, sizeof(uuid_t))));
    list->capacity = static_cast<unsigned>(records);
    reserveIndex(list, records);

    // All records in one read straight into the list, continued after a short
    // read. A failed read costs only the record it stands in: it is reported
    // and skipped, since a zero-filled slot would make the all-zero UUID count
    // as known, and the read goes on at the next record.
    auto *slots = reinterpret_cast<unsigned char *>(list->uuids);
    const uint64_t wanted = records * sizeof(uuid_t);
    uint64_t filled = 0;  // bytes of the list, a partial record at the end
    uint64_t offset = 0;  // in the file
    while (offset < wanted) {
        ssize_t n = pread(fd, slots + filled, wanted - offset, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            throwError(ERROR_WARNING, "Error reading downloaded books file %s: %s", name, strerror(errno));
            filled -= filled % sizeof(uuid_t);
            offset += sizeof(uuid_t) - offset % sizeof(uuid_t);
            continue;
        }
        if (n == 0)
            break;  // the file shrank since fstat(): what is left is a partial record
        filled += static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    for (uint64_t whole = filled / sizeof(uuid_t); list->count < whole;) {
        indexSlot(list, list->count);
        list->count++;
    }
}

void loadUUIDsCalibre()
{
    const char *path = config.calibremetadatafile;
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err != ENOENT)
            fatalError("Error opening calibre metadata file %s: %s", path, strerror(err));
        throwError(ERROR_WARNING, "Error opening calibre metadata file %s: %s", path, strerror(err));
        return;
    }
    loadUUIDsCalibreFrom(fd.get(), path, &uuidsOnDevice);
}

void loadUUIDsCalibreFrom(int fd, const char *name, UuidList *list)
{
    MetadataScanner scanner(list);
    // The whole file is read even past a fault, so that a failed read is
    // reported as such wherever it happens.
    static char piece[metadataPiece];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fatalError("Error reading calibre metadata file %s: %s", name, strerror(errno));
        if (n == 0)
            break;
        scanner.feed(piece, static_cast<size_t>(n));
    }
    switch (scanner.finish()) {
    case MetadataVerdict::accepted:
        return;
    case MetadataVerdict::truncated:
        fatalError("Error: Unexpected end of file while reading calibre metadata file %s", name);
    case MetadataVerdict::invalid:
        fatalError("Error: Invalid JSON while reading calibre metadata file %s", name);
    }
}

MetadataVerdict scanMetadata(const char *bytes, size_t size, UuidList *list)
{
    MetadataScanner scanner(list);
    scanner.feed(bytes, size);
    return scanner.finish();
}

MetadataScanner::~MetadataScanner()
{
    if (opens_ != inlineOpens_)
        free(opens_);
}

void MetadataScanner::fail(MetadataVerdict verdict)
{
    lex_ = Lex::failed;
    failure_ = verdict;
}

void MetadataScanner::capture(const char *bytes, size_t size)
{
    if (textLength_ < sizeof text_)
        memcpy(text_ + textLength_, bytes, std::min(size, sizeof text_ - textLength_));
    textLength_ += size;
}

// A string or a primitive.
void MetadataScanner::leafToken(bool string)
{
    anyToken_ = true;
    if (wantValue_) {
        // The token after a "uuid" string is its value, never a key itself.
        wantValue_ = false;
        uuid_t uuid;
        if (string && textLength_ == 36) {
            text_[36] = '\0';
            if (uuid_parse(text_, uuid) == 0)
                pushUUID(list_, uuid);
        }
    } else if (string && textLength_ == 4 && memcmp(text_, "uuid", 4) == 0) {
        wantValue_ = true;
    }
}

void MetadataScanner::openToken(bool object)
{
    anyToken_ = true;
    wantValue_ = false;
    if (structureInvalid_)
        return;
    uint64_t word = openCount_ / 64;
    if (word == openWords_) {
        uint64_t grown = openWords_ * 2;
        int32_t bytes = allocSize(grown, sizeof(uint64_t));
        auto *opens = static_cast<uint64_t *>(
            opens_ == inlineOpens_ ? mallocOrDie(bytes) : reallocOrDie(opens_, bytes));
        if (opens_ == inlineOpens_)
            memcpy(opens, inlineOpens_, sizeof inlineOpens_);
        opens_ = opens;
        openWords_ = grown;
    }
    uint64_t bit = uint64_t{1} << (openCount_ % 64);
    opens_[word] = object ? opens_[word] | bit : opens_[word] & ~bit;
    openCount_++;
}

// jsmn's filling pass stops at the first bracket that closes nothing or a
// container of the other kind; the counting pass has seen the whole text by
// then, so a lexical fault anywhere still outranks it.
void MetadataScanner::closeToken(bool object)
{
    if (structureInvalid_)
        return;
    if (openCount_ == 0) {
        structureInvalid_ = true;
        return;
    }
    uint64_t top = openCount_ - 1;
    if (((opens_[top / 64] >> (top % 64) & 1U) != 0) != object) {
        structureInvalid_ = true;
        return;
    }
    openCount_ = top;
}

void MetadataScanner::feed(const char *bytes, size_t size)
{
    const char *p = bytes;
    const char *end = bytes + size;
    while (p < end) {
        switch (lex_) {
        case Lex::ended:
        case Lex::failed:
            return;
        case Lex::between: {
            char c = *p++;
            switch (c) {
            case '\0':
                lex_ = Lex::ended;  // jsmn stops at a NUL byte
                return;
            case '{':
            case '[':
                openToken(c == '{');
                break;
            case '}':
            case ']':
                closeToken(c == '}');
                break;
            case '"':
                lex_ = Lex::string;
                textLength_ = 0;
                break;
            case '\t':
            case '\r':
            case '\n':
            case ' ':
                break;
            case ':':
            case ',':
                break;
            default:
                if (!isPrimitiveByte(c))
                    return fail(MetadataVerdict::invalid);
                lex_ = Lex::primitive;
                break;
            }
            break;
        }
        case Lex::string: {
            const char *q = p;
            while (q < end && *q != '"' && *q != '\\' && *q != '\0')
                q++;
            capture(p, static_cast<size_t>(q - p));
            p = q;
            if (p == end)
                break;
            if (*p == '\0')
                return fail(MetadataVerdict::truncated);
            if (*p == '"') {
                p++;
                lex_ = Lex::between;
                leafToken(true);
            } else {
                capture(p++, 1);
                lex_ = Lex::escape;
            }
            break;
        }
        case Lex::escape: {
            char c = *p;
            if (c == 'u') {
                lex_ = Lex::unicode;
                hexLeft_ = 4;
            } else if (c == '"' || c == '/' || c == '\\' || c == 'b' || c == 'f' || c == 'r' || c == 'n' ||
                       c == 't') {
                lex_ = Lex::string;
            } else {
                return fail(MetadataVerdict::invalid);  // a NUL byte too
            }
            capture(p++, 1);
            break;
        }
        case Lex::unicode: {
            char c = *p;
            if (c == '\0')
                return fail(MetadataVerdict::truncated);
            if (!isHex(c))
                return fail(MetadataVerdict::invalid);
            capture(p++, 1);
            if (--hexLeft_ == 0)
                lex_ = Lex::string;
            break;
        }
        case Lex::primitive: {
            const char *q = p;
            while (q < end && !endsPrimitive(*q)) {
                if (!isPrimitiveByte(*q))
                    return fail(MetadataVerdict::invalid);
                q++;
            }
            p = q;
            if (p == end)
                break;
            // The byte that ends it is read again between tokens.
            lex_ = Lex::between;
            leafToken(false);
            break;
        }
        }
    }
}

MetadataVerdict MetadataScanner::finish()
{
    switch (lex_) {
    case Lex::string:
    case Lex::escape:
    case Lex::unicode:
        fail(MetadataVerdict::truncated);
        break;
    case Lex::primitive:
        lex_ = Lex::ended;  // the lenient mode lets the text's end close one
        leafToken(false);
        break;
    default:
        break;
    }
    if (lex_ == Lex::failed)
        return failure_;
    lex_ = Lex::ended;
    // Without tokens jsmn's filling pass never runs: stray brackets pass.
    if (!anyToken_)
        return MetadataVerdict::accepted;
    if (structureInvalid_)
        return MetadataVerdict::invalid;
    return openCount_ > 0 ? MetadataVerdict::truncated : MetadataVerdict::accepted;
}

namespace {

// The downloaded-books file opened for appending, created if missing, with a
// trailing partial record (left by a crash during an append) cut off, since
// appending after it would shift every later record. Any failure ends the
// process. `regular` tells whether the records can be flushed and cut.
Fd openDownloadedBooksFile(bool *regular)
{
    const char *path = config.downloadedbooksfile;
    Fd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        fatalError(failureOf(errno), "Error opening downloaded books file %s: %s", path, strerror(errno));

    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        fatalError(failureOf(errno), "Error writing to downloaded books file %s: %s", path, strerror(errno));
    *regular = S_ISREG(st.st_mode);
    off_t tail = st.st_size % static_cast<off_t>(sizeof(uuid_t));
    if (*regular && tail != 0 && ftruncate(fd.get(), st.st_size - tail) != 0)
        fatalError(failureOf(errno), "Error writing to downloaded books file %s: %s", path, strerror(errno));
    // A newly created file's name reaches the disk only with its folder.
    if (*regular && st.st_size == 0)
        syncFolderOf(path);
    return fd;
}

}  // namespace

void prepareDownloadedBooksFile()
{
    bool regular = false;
    Fd fd = openDownloadedBooksFile(&regular);
    if (!fd.close())
        fatalError(failureOf(errno), "Error writing to downloaded books file %s: %s", config.downloadedbooksfile,
                   strerror(errno));
}

void rememberUUID(const uuid_t uuid)
{
    uuid_t copy;
    uuid_copy(copy, uuid);
    rememberUUIDs(&copy, 1);
}

void rememberUUIDs(const uuid_t *uuids, size_t count)
{
    if (count == 0)
        return;
    for (size_t i = 0; i < count; i++)
        pushUUID(&uuidsOnDevice, uuids[i]);

    const char *path = config.downloadedbooksfile;
    bool regular = false;
    Fd fd = openDownloadedBooksFile(&regular);

    // Normally one write; a short one is continued so that its real error is reported.
    if (!writeAll(fd.get(), uuids, count * sizeof(uuid_t)))
        fatalError(failureOf(errno), "Error writing to downloaded books file %s: %s", path, strerror(errno));

    // The downloads count as recorded only once the records are on disk.
    if (regular && fsync(fd.get()) != 0)
        fatalError(failureOf(errno), "Error writing to downloaded books file %s: %s", path, strerror(errno));
    if (!fd.close())
        fatalError(failureOf(errno), "Error writing to downloaded books file %s: %s", path, strerror(errno));
}

#include "uuids.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The tokenizer lives in this translation unit only. Parent links make
// closing a container O(1): without them jsmn walks back over every earlier
// token to find the enclosing one, which is quadratic on Calibre's top-level
// array of books (minutes for 50,000 books). Types, starts and ends, all the
// scan reads, are the same either way.
#define JSMN_STATIC
#define JSMN_PARENT_LINKS
#include <jsmn.h>

#include "config.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "memory.h"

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

// UUIDs from Calibre are random, but ids of other versions are not: mix all
// 16 bytes so time-based or hand-made ones spread as well.
uint32_t hashUUID(const unsigned char *uuid)
{
    uint64_t high, low;
    memcpy(&high, uuid, 8);
    memcpy(&low, uuid + 8, 8);
    uint64_t h = high * 0x9e3779b97f4a7c15ULL ^ low;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

// Makes room for `distinct` UUIDs in the index at a load of at most 1/2.
void reserveIndex(UuidList *list, uint64_t distinct)
{
    uint32_t size = std::max(list->indexSize, minIndexSize);
    while (size / 2 < distinct && size < (1U << 31))
        size *= 2;
    if (size == list->indexSize)
        return;

    auto *index = static_cast<uint32_t *>(mallocOrDie(allocSize(size, sizeof(uint32_t))));
    memset(index, 0, static_cast<size_t>(size) * sizeof(uint32_t));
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

// The metadata file's bytes, grown as they are read.
struct Text {
    CText data;
    size_t length = 0;
    size_t capacity = 0;

    void append(const char *bytes, size_t n)
    {
        if (n == 0)
            return;
        if (length + n > capacity) {
            // Doubling keeps a large file from costing a copy per 128-byte read.
            uint64_t needed = length + n;
            uint64_t want = std::max<uint64_t>(needed, std::max<uint64_t>(4096, capacity * 2));
            if (want > INT32_MAX && needed <= INT32_MAX)
                want = INT32_MAX;  // jsmn's offsets are ints: never more than that
            char *grown = static_cast<char *>(reallocOrDie(data.get(), allocSize(want, 1)));
            (void)data.release();
            data.reset(grown);
            capacity = want;
        }
        memcpy(data.get() + length, bytes, n);
        length += n;
    }
};

void reportJsmnError(int result, const char *path, int tokens)
{
    switch (result) {
    case JSMN_ERROR_NOMEM:
        throwError(ERROR_FATAL,
                   "Error: JSMN parser said it needed memory for %d tokens, but now it says that is insufficient",
                   tokens);
        break;
    case JSMN_ERROR_PART:
        throwError(ERROR_FATAL, "Error: Unexpected end of file while reading calibre metadata file %s", path);
        break;
    default:
        throwError(ERROR_FATAL, "Error: Invalid JSON while reading calibre metadata file %s", path);
        break;
    }
}

bool isUuidKey(const char *text, const jsmntok_t &token)
{
    return token.type == JSMN_STRING && token.end - token.start == 4 && memcmp(text + token.start, "uuid", 4) == 0;
}

// Parses a string token's raw text as a UUID and adds it; text that is not
// a UUID adds nothing. The closing quote is replaced by a NUL for the parse
// and put back afterwards.
void addUuidToken(char *text, const jsmntok_t &token)
{
    char quote = text[token.end];
    text[token.end] = '\0';
    uuid_t uuid;
    int parsed = uuid_parse(text + token.start, uuid);
    text[token.end] = quote;
    if (parsed == 0)
        pushUUID(&uuidsOnDevice, uuid);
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
    return uuidListContains(&uuidsOnDevice, uuid);
}

void loadUUIDs()
{
    loadUUIDsDownloaded();
    loadUUIDsCalibre();
}

void loadUUIDsDownloaded()
{
    const char *path = config.downloadedbooksfile;
    UuidList *list = &uuidsOnDevice;
    freeUuidList(list);

    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        // A missing file is the state before the first download.
        throwError(err == ENOENT ? ERROR_WARNING : ERROR_FATAL, "Error stat()ing downloaded books file %s: %s",
                   path, strerror(err));
        return;
    }

    uint64_t records = static_cast<uint64_t>(st.st_size) / sizeof(uuid_t);
    if (records > 0) {
        list->uuids = static_cast<uuid_t *>(mallocOrDie(allocSize(records, sizeof(uuid_t))));
        list->capacity = static_cast<unsigned>(records);
        reserveIndex(list, records);
    }

    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        throwError(ERROR_FATAL, "Error opening downloaded books file %s: %s", path, strerror(errno));

    // One read per record, at its own offset, so a failed read cannot shift
    // the records after it. A record that cannot be read is left out of the
    // set: a zero-filled slot would make the all-zero UUID count as known.
    for (uint64_t i = 0; i < records; i++) {
        unsigned char *slot = list->uuids[list->count];
        ssize_t n = pread(fd.get(), slot, sizeof(uuid_t), static_cast<off_t>(i * sizeof(uuid_t)));
        if (n < 0) {
            throwError(ERROR_WARNING, "Error reading downloaded books file %s: %s", path, strerror(errno));
            continue;
        }
        if (n < static_cast<ssize_t>(sizeof(uuid_t)))
            break;  // the file shrank since stat(): what is left is a partial record
        indexSlot(list, list->count);
        list->count++;
    }
}

void loadUUIDsCalibre()
{
    const char *path = config.calibremetadatafile;
    FileStream file(fopen(path, "re"));
    if (!file) {
        int err = errno;
        throwError(err == ENOENT ? ERROR_WARNING : ERROR_FATAL, "Error opening calibre metadata file %s: %s", path,
                   strerror(err));
        return;
    }

    Text text;
    char chunk[128];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, file.get());
        if (n < sizeof chunk && ferror(file.get()))
            throwError(ERROR_FATAL, "Error reading calibre metadata file %s: %s", path, strerror(errno));
        text.append(chunk, n);
        if (n < sizeof chunk)
            break;
    }
    file.reset();

    // First count the tokens, then store each exactly once.
    jsmn_parser parser;
    jsmn_init(&parser);
    int tokenCount = jsmn_parse(&parser, text.data.get(), text.length, nullptr, 0);
    if (tokenCount < 0)
        reportJsmnError(tokenCount, path, 0);
    if (tokenCount <= 0)
        return;

    auto *tokens = static_cast<jsmntok_t *>(mallocOrDie(allocSize(static_cast<uint64_t>(tokenCount), sizeof(jsmntok_t))));
    std::unique_ptr<jsmntok_t, void (*)(void *)> ownTokens(tokens, free);
    jsmn_init(&parser);
    int filled = jsmn_parse(&parser, text.data.get(), text.length, tokens, static_cast<unsigned>(tokenCount));
    if (filled < 0)
        reportJsmnError(filled, path, tokenCount);

    // The token after a "uuid" string is always its value: a string is parsed,
    // anything else is skipped, and neither is tested for being "uuid".
    char *bytes = text.data.get();
    for (int i = 0; i < filled; i++) {
        if (!isUuidKey(bytes, tokens[i]))
            continue;
        i++;
        if (i < filled && tokens[i].type == JSMN_STRING)
            addUuidToken(bytes, tokens[i]);
    }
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
        throwError(ERROR_FATAL, "Error opening downloaded books file %s: %s", path, strerror(errno));

    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        throwError(ERROR_FATAL, "Error writing to downloaded books file %s: %s", path, strerror(errno));
    *regular = S_ISREG(st.st_mode);
    off_t tail = st.st_size % static_cast<off_t>(sizeof(uuid_t));
    if (*regular && tail != 0 && ftruncate(fd.get(), st.st_size - tail) != 0)
        throwError(ERROR_FATAL, "Error writing to downloaded books file %s: %s", path, strerror(errno));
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
    if (close(fd.release()) != 0)
        throwError(ERROR_FATAL, "Error writing to downloaded books file %s: %s", config.downloadedbooksfile,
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
        throwError(ERROR_FATAL, "Error writing to downloaded books file %s: %s", path, strerror(errno));

    // The downloads count as recorded only once the records are on disk.
    if (regular && fsync(fd.get()) != 0)
        throwError(ERROR_FATAL, "Error writing to downloaded books file %s: %s", path, strerror(errno));
    if (close(fd.release()) != 0)
        throwError(ERROR_FATAL, "Error writing to downloaded books file %s: %s", path, strerror(errno));
}

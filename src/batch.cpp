#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "config.h"
#include "error.h"
#include "handles.h"
#include "partials.h"
#include "placed.h"
#include "refresh.h"
#include "uuids.h"

namespace {

// The file system config.booksdir was on at start-up, when the settings had
// just been read from the storage; none when it could not be looked at.
std::optional<dev_t> booksDevice;

// What a power cut may make the next run fetch again: a few seconds of
// transfers, which on the reader's Wi-Fi is a few books. A flush of the
// storage costs about as much for 100 books as for 1, so fast transfers of
// small books fill a batch up to a count.
constexpr size_t batchCapacity = 256;

}  // namespace

bool onBooksStorage(const char *folder) { return !booksDevice || onFileSystem(folder, *booksDevice); }

void requireBooksStorage(const char *folder)
{
    if (!onBooksStorage(folder))
        abortCycle("Error: %s is not on the storage it was on at start-up (unmounted?); "
                   "nothing written there until it is back",
                   config.booksdir);
}

BatchClock batchClock = std::chrono::steady_clock::now;

namespace {

// A name as FAT may see it: FAT does not tell case apart, so ASCII letters
// are folded, and every byte of a non-ASCII character stands for any other,
// whatever FAT's own folding of them. Two temporaries of one batch whose
// keys differ are never one file; equal keys only close the batch early.
std::string nameKey(const std::string &path)
{
    std::string key(path);
    for (char &c : key) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            c = '\x80';
        else if (byte >= 'A' && byte <= 'Z')
            c = static_cast<char>(byte - 'A' + 'a');
    }
    return key;
}

}  // namespace

void Batch::addFetched(const uuid_t uuid, TemporaryFile fetched, std::string path, size_t folderLength,
                       std::string library)
{
    // Its write-back has started: nothing stays open on the owner's storage
    // between transfers, where it would make a plain unmount fail.
    int error = fetched.fd() < 0 || fetched.close() ? 0 : errno;
    if (entries_.empty())
        started_ = batchClock();
    std::string key = nameKey(fetched.path());
    entries_.push_back(
        {{}, std::move(fetched), std::move(path), folderLength, std::move(key), error, std::move(library)});
    uuid_copy(entries_.back().uuid, uuid);
}

void Batch::addPresent(const uuid_t uuid, std::string path, size_t folderLength)
{
    if (entries_.empty())
        started_ = batchClock();
    entries_.push_back({{}, TemporaryFile(""), std::move(path), folderLength, "", 0, ""});
    entries_.back().fetched.keep();
    uuid_copy(entries_.back().uuid, uuid);
}

bool Batch::full() const
{
    return entries_.size() >= batchCapacity || (!entries_.empty() && batchClock() - started_ >= maxAge);
}

bool Batch::holds(const std::string &temporary) const
{
    std::string key = nameKey(temporary);
    for (const Entry &entry : entries_) {
        if (!entry.key.empty() && entry.key == key)
            return true;
    }
    return false;
}

namespace {

// Set once syncfs is found missing (a kernel older than 2.6.39): each file
// and folder is then flushed on its own.
bool flushEachFile = false;

// Waits for the write-back of the file at `path` (waitForWriteBack), or with
// `flush` puts it on disk (fsync), through an opening of its own; 0 or an
// errno. A reopened file still reports a failed write-back that nobody saw.
int settleFile(const std::string &path, bool flush)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno;
    if (!flush)
        return waitForWriteBack(fd.get());
    return fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

int Batch::complete()
{
    std::vector<Entry> entries;
    entries.swap(entries_);
    if (entries.empty())
        return 0;

    // The last failure is reported at level 1 once the others are recorded;
    // each carries its category (a storage without room).
    std::string failure;
    Failure kind = Failure::other;
    auto fail = [&failure, &kind](std::string message, int err) {
        if (!failure.empty())
            warn(kind, "%s", failure.c_str());
        failure = std::move(message);
        kind = failureOf(err);
    };
    char text[8192];
    std::vector<bool> arrived(entries.size(), true);
    auto failWriting = [&](size_t i, int err) {
        arrived[i] = false;
        snprintf(text, sizeof text, "Error writing %s: %s", entries[i].path.c_str(), strerror(err));
        fail(text, err);
    };
    // Every book that is still on its way, when its storage cannot be flushed.
    auto failAll = [&](int err) {
        for (size_t i = 0; i < entries.size(); i++) {
            if (arrived[i])
                failWriting(i, err);
        }
    };

    // Each book's bytes, its own write errors seen; then one flush of the
    // storage for the sizes and blocks of all of them (and for a book found
    // present, which a killed run may have renamed without a flush).
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &entry = entries[i];
        if (entry.fetched.path().empty())
            continue;
        if (int err = entry.error != 0 ? entry.error : settleFile(entry.fetched.path(), false))
            failWriting(i, err);
    }
    // The records of the temporaries reach the disk before anything of them
    // does: a power cut leaves none unknown either.
    flushPartials();
    if (!flushEachFile) {
        int err = syncFileSystem(config.booksdir);
        flushEachFile = err == ENOSYS;
        if (err != 0 && err != ENOSYS)
            failAll(err);
    }
    for (size_t i = 0; flushEachFile && i < entries.size(); i++) {
        const Entry &entry = entries[i];
        if (!arrived[i])
            continue;
        if (int err = settleFile(entry.fetched.path().empty() ? entry.path : entry.fetched.path(), true))
            failWriting(i, err);
    }

    std::vector<std::string> folders;
    for (size_t i = 0; i < entries.size(); i++) {
        Entry &entry = entries[i];
        if (!arrived[i])
            continue;
        std::string folder(entry.path, 0, entry.folderLength);
        if (!entry.fetched.path().empty()) {
            requireBooksStorage(folder.c_str());
            if (rename(entry.fetched.path().c_str(), entry.path.c_str()) != 0) {
                int err = errno;
                arrived[i] = false;
                snprintf(text, sizeof text, "Error renaming %s to %s: %s", entry.fetched.path().c_str(),
                         entry.path.c_str(), strerror(err));
                fail(text, err);
                continue;
            }
            entry.fetched.keep();
        }
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    }

    // The new names, and the new folders' names, before any record.
    if (flushEachFile) {
        for (const std::string &folder : folders)
            syncFolder(folder.c_str());
        if (folderMade_)
            syncFolder(config.booksdir);
    } else if (int err = syncFileSystem(config.booksdir)) {
        failAll(err);
    }
    folderMade_ = false;

    std::vector<unsigned char> records;
    for (size_t i = 0; i < entries.size(); i++) {
        if (arrived[i])
            records.insert(records.end(), entries[i].uuid, entries[i].uuid + sizeof(uuid_t));
    }
    size_t count = records.size() / sizeof(uuid_t);
    // The refresh they need is owed on disk before the records make them
    // count as done: a kill between the two then costs a refresh of books
    // already shown, never books that stay hidden.
    if (count != 0)
        oweRefresh(static_cast<int>(count));
    rememberUUIDs(reinterpret_cast<const uuid_t *>(records.data()), count);
    // After the known-book records: a kill between the two leaves a book
    // without its removal record, which is never removed.
    if (count != 0 && removalEnabled()) {
        for (size_t i = 0; i < entries.size(); i++)
            if (arrived[i])
                notePlaced(entries[i].uuid, entries[i].path, entries[i].folderLength, entries[i].library,
                           !entries[i].fetched.path().empty());
        savePlacedRecords();
    }
    arrived_ += static_cast<int>(count);
    // Each temporary is renamed or removed by now (the failed ones as the
    // entries go).
    std::vector<UuidBytes> done(entries.size());
    for (size_t i = 0; i < entries.size(); i++)
        memcpy(done[i].data(), entries[i].uuid, sizeof(uuid_t));
    entries.clear();
    forgetPartials(done);
    if (!failure.empty())
        abortCycle(kind, "%s", failure.c_str());
    return static_cast<int>(count);
}

void noteBooksStorage()
{
    struct stat st;
    booksDevice.reset();
    if (stat(config.booksdir, &st) == 0)
        booksDevice = st.st_dev;
}

// Nickel keeps its database on this storage, and the covers it makes for
// each new book, and SQLite needs room beside the database for its journal
// while it writes: a storage filled by books would leave Nickel unable to
// import them. What it needs grows with the library, which grows with the
// storage: 2 % of it, and at least 20 MB on a small one.
uint64_t keptFree(uint64_t total)
{
    if (config.keepfree >= 0) {
        // In 64 bits: a 32-bit long of kB would cap the reserve at 2 GB.
        auto kB = static_cast<uint64_t>(config.keepfree);
        return kB > UINT64_MAX / 1024 ? UINT64_MAX : kB * 1024;
    }
    constexpr uint64_t least = uint64_t{20} << 20;
    return std::max(least, total / 50);
}

Room fetchRoom()
{
    uint64_t free = 0;
    uint64_t total = 0;
    if (!storageSpace(config.booksdir, &free, &total))
        return {false, 0, 0, 0};
    uint64_t kept = keptFree(total);
    return {true, free, kept, free > kept ? free - kept : 0};
}

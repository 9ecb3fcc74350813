// File-system pieces that every module writing state shares: folders of
// paths, flushes, durable replacement, mounts and UTF-8 cuts. Knows nothing
// of catalogues or settings; failures are values, the caller words them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "handles.h"

// The folder that holds `path`: "." for a bare name, "/" for one at the top.
std::string folderOf(const char *path);

// `path` without the slashes it ends in; "/" becomes "".
void trimTrailingSlashes(std::string &path);

// Puts a folder's entries (a new name, a rename) on disk. Best effort: not
// every file system can sync a folder, and the entry exists either way.
void syncFolder(const char *folder);
void syncFolderOf(const char *path);

// True when `folder` exists and lies on the file system `device`. False for a
// storage that was unmounted: the folder then is the empty mount point on
// the root file system, or missing.
bool onFileSystem(const char *folder, dev_t device);

// True for the errors of a storage without room for what is written:
// ENOSPC, and EDQUOT for a quota.
bool storageFull(int err);

// The longest name a folder holds: 255 bytes on Linux, and at most 255
// characters (so UTF-16 units, never more than the bytes) on FAT.
inline constexpr size_t maxNameBytes = 255;

// The longest prefix of text[0, length) that fits `room` bytes without
// cutting a UTF-8 sequence.
size_t utf8Cut(const char *text, size_t length, size_t room);

// The length of the well-formed UTF-8 sequence (RFC 3629) at text[at] of
// text[0, length): 1 to 4, or 0 when the byte starts none.
size_t utf8SequenceAt(const char *text, size_t length, size_t at);

// Replaces, in place, every byte that is not part of a well-formed UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF
// included) with `replacement`.
void replaceInvalidUtf8(std::string &text, char replacement);

// The whole file behind `fd`, NUL bytes included; false with errno set.
bool readAll(int fd, std::string &content);
// All `size` bytes, resumed after short writes; false with errno set.
bool writeAll(int fd, const void *data, size_t size);

// True when both files can be read and hold the same bytes. Reads no content
// when the sizes differ.
bool sameContent(const char *path, const char *other);

class KeyedHasher;

// Absorbs the bytes of the file open at `fd`, from its offset to its end,
// into `hasher`; their count, or -1 with errno set.
int64_t absorbFile(int fd, KeyedHasher &hasher);

// A digest of the file's bytes, keyed with a secret drawn once per process
// (SipHash-2-4), so that a server cannot choose many bodies of one digest;
// false with errno set when the file cannot be read. Equal digests are
// a hint to compare, not proof of equal bytes.
bool fileDigest(const char *path, uint64_t *digest);

enum class WriteFailure { none, create, write };

// How a new file gets its permission bits: `mode` less the file-creation
// mask, or exactly `mode` (a settings file keeps the bits of the one it
// replaces).
enum class ModeBits { masked, exact };

// Writes `content` into a new file at `path` and flushes it to disk. A stale
// file of an interrupted run at `path` is replaced. On failure the file is
// gone and errno tells why.
WriteFailure writeDurably(const char *path, const std::string &content, mode_t mode,
                          ModeBits bits = ModeBits::masked);

// Replaces `path` with `content` so that a kill or a power cut leaves either
// the old or the new file: written to "<path>.tmp", flushed, renamed over
// `path`, folder flushed. A failed rename is `write`; on failure `path` is
// untouched, the temporary gone and errno tells why.
WriteFailure replaceDurably(const char *path, const std::string &content, mode_t mode,
                            ModeBits bits = ModeBits::masked);

// Replaces `path` with `content` like replaceDurably, but flushes nothing:
// a kill leaves the old or the new file (the page cache outlives the
// process); a power cut may leave either. For records rewritten per book,
// where a flush each time would cost more than the book.
WriteFailure replaceAtomically(const char *path, const std::string &content, mode_t mode);

// The temporary name replaceDurably uses for `path`.
std::string replacementPathFor(const char *path);

// Removes what a replaceDurably of `path` that was killed left behind (its
// temporary), for start-up. Nothing when there is none.
void removeReplacementLeftover(const char *path);

// Starts writing the dirty pages of fd's bytes [offset, offset + length)
// (length 0: to the end) to the storage without waiting, so that a later
// fsync has little left to do. Best effort: where the call is missing the
// fsync does it all.
void startWriteBack(int fd, off_t offset = 0, off_t length = 0);

// Waits until fd's dirty pages are written to the storage (not flushed from
// its cache, and not the file's size or blocks: see syncFileSystem); 0, or
// the errno of a failed write of them. Where the call is missing, an fsync.
int waitForWriteBack(int fd);

// The bytes of the file system that holds `path`: those free for this
// process to write, and its size (statvfs); false with errno set.
bool storageSpace(const char *path, uint64_t *free, uint64_t *total);

// One flush of the whole file system that holds `path` (syncfs): every
// file's bytes, sizes and names, and the storage's cache; 0 or an errno
// (ENOSYS on a kernel older than 2.6.39).
int syncFileSystem(const char *path);

// A file under a temporary name that is removed when this goes out of scope,
// unless it was kept (renamed into place). It may hold the file open for
// writing until it is flushed.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(TemporaryFile &&other) noexcept
        : path_(std::move(other.path_)), fd_(std::move(other.fd_)), kept_(other.kept_)
    {
        other.kept_ = true;
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    TemporaryFile &operator=(TemporaryFile &&) = delete;
    ~TemporaryFile();

    const std::string &path() const { return path_; }
    // Creates the file, or empties a stale one of an interrupted run, and
    // holds it open for writing; false with errno set. With `kept`, its
    // first *kept bytes stay (at most its size, which *kept then tells) and
    // the writes go on after them.
    bool create(uint64_t *kept = nullptr);
    // The descriptor that create() opened, -1 once flushed or never opened.
    int fd() const { return fd_.get(); }
    // Puts the bytes on disk (fsync) and closes the file; false with errno
    // set (the file is closed either way).
    bool flush();
    // Closes the file; false with errno set.
    bool close();
    // The file now lives under another name, or must stay: nothing to remove.
    void keep() { kept_ = true; }

private:
    std::string path_;
    Fd fd_;
    bool kept_ = false;
};

/*
 * Reads, compares, hashes, flushes and replaces files through POSIX and Linux calls, and cuts or
 * repairs UTF-8 text. A replacement goes from replaceDurably or replaceAtomically into
 * replaceFile, which has writeFile fill a temporary beside the target and then renames it; the two
 * differ in whether anything is flushed. Failures come back as values, and clean-up after a failed
 * write or rename restores errno for the caller. The free functions share no state; a
 * TemporaryFile owns one descriptor and one path between its calls.
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "handles.h"
#include "keyedhash.h"

std::string folderOf(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    // The range stops before the last slash: "/a/b" gives "/a". A slash at index 0 would leave an
    // empty string, hence the separate "/".
    return slash == path ? "/" : std::string(path, slash);
}

void trimTrailingSlashes(std::string &path)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
}

void syncFolder(const char *folder)
{
    Fd fd(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        (void)fsync(fd.get());
}

void syncFolderOf(const char *path) { syncFolder(folderOf(path).c_str()); }

bool onFileSystem(const char *folder, dev_t device)
{
    struct stat st;
    // stat follows symbolic links, so a link to a folder is judged by the file system of its
    // target.
    return stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device;
}

bool storageFull(int err) { return err == ENOSPC || err == EDQUOT; }

size_t utf8Cut(const char *text, size_t length, size_t room)
{
    if (length <= room)
        return length;
    // Here room < length, so text[cut], the first byte left out, is readable. For "aéb" (61 C3 A9
    // 62) and room 2, text[2] is A9, a continuation byte, so the cut moves to 1 and only "a"
    // stays.
    size_t cut = room;
    // Back up over continuation bytes, so the cut falls between sequences.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut--;
    return cut;
}

size_t utf8SequenceAt(const char *text, size_t length, size_t at)
{
    // Bytes past the end read as 0, which fails every continuation and range test below, so a
    // sequence cut off by the end yields 0 without further bounds checks. Keep `at` below length:
    // at the end itself the 0 would pass for a one-byte character.
    auto byte = [&](size_t i) { return at + i < length ? static_cast<unsigned char>(text[at + i]) : 0u; };
    auto continuation = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    unsigned lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned second = byte(1);
        // E0 needs A0..BF (not overlong), ED needs 80..9F (no surrogates).
        bool ok = lead == 0xE0 ? second >= 0xA0 && second <= 0xBF
                  : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                 : continuation(1);
        return ok && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned second = byte(1);
        // F0 needs 90..BF (not overlong), F4 needs 80..8F (at most U+10FFFF).
        bool ok = lead == 0xF0 ? second >= 0x90 && second <= 0xBF
                  : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                 : continuation(1);
        return ok && continuation(2) && continuation(3) ? 4 : 0;
    }
    // Left over are stray continuation bytes (80..BF), C0 and C1, which could only start overlong
    // forms, and F5..FF, beyond the last code point.
    return 0;
}

void replaceInvalidUtf8(std::string &text, char replacement)
{
    for (size_t at = 0; at < text.size();) {
        size_t length = utf8SequenceAt(text.data(), text.size(), at);
        if (length == 0) {
            // Only one byte is replaced before the scan resumes, so the text keeps its size and a
            // valid character after a broken one survives: E2 82 41 becomes two replacements and
            // "A".
            text[at++] = replacement;
            continue;
        }
        at += length;
    }
}

bool readAll(int fd, std::string &content)
{
    char block[4096];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Appends, so what `content` held before stays in front, and after a failed read it keeps
        // the blocks read so far.
        content.append(block, static_cast<size_t>(got));
    }
}

bool writeAll(int fd, const void *data, size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t put = write(fd, at, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that returns 0 sets no errno, so one is supplied; retrying instead could
            // loop forever.
            if (put == 0)
                errno = EIO;
            return false;
        }
        at += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

namespace {

// Fills `block` with up to `size` bytes; the count, or -1 with errno set.
ssize_t readBlock(int fd, char *block, size_t size)
{
    // Short reads are joined, so a count below `size` means the end of the file. sameContent
    // relies on this: its two blocks stay aligned however the kernel splits the reads.
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = read(fd, block + filled, size - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

}  // namespace

bool sameContent(const char *path, const char *other)
{
    Fd a(open(path, O_RDONLY | O_CLOEXEC));
    Fd b(open(other, O_RDONLY | O_CLOEXEC));
    struct stat sa, sb;
    if (!a || !b || fstat(a.get(), &sa) != 0 || fstat(b.get(), &sb) != 0)
        return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return false;
    constexpr size_t blockSize = 65536;
    std::unique_ptr<char[]> left(new char[blockSize]), right(new char[blockSize]);
    for (;;) {
        ssize_t n = readBlock(a.get(), left.get(), blockSize);
        ssize_t m = readBlock(b.get(), right.get(), blockSize);
        // The sign tests come before memcmp, so -1 is never cast to a size. The counts can still
        // differ despite equal sizes if a file changes during the comparison.
        if (n < 0 || m < 0 || n != m || memcmp(left.get(), right.get(), static_cast<size_t>(n)) != 0)
            return false;
        if (n == 0)
            return true;
    }
}

int64_t absorbFile(int fd, KeyedHasher &hasher)
{
    constexpr size_t blockSize = 65536;
    std::unique_ptr<char[]> block(new char[blockSize]);
    int64_t total = 0;
    for (;;) {
        ssize_t n = readBlock(fd, block.get(), blockSize);
        if (n < 0)
            return -1;
        if (n == 0)
            return total;
        hasher.absorb(block.get(), static_cast<size_t>(n));
        total += n;
    }
}

bool fileDigest(const char *path, uint64_t *digest)
{
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    KeyedHasher hasher;
    // After a failure the hasher may already hold earlier blocks; it is local here and dropped
    // with them.
    if (absorbFile(fd.get(), hasher) < 0)
        return false;
    *digest = hasher.finish();
    return true;
}

namespace {

WriteFailure writeFile(const char *path, const std::string &content, mode_t mode, ModeBits bits, bool flush)
{
    // A stale file of an interrupted run would make O_EXCL fail; a folder
    // or anything else at the name still does.
    unlink(path);
    Fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd)
        return WriteFailure::create;

    WriteFailure failure = WriteFailure::none;
    struct stat st;
    // The umask may have taken bits away. Only call fchmod when needed: FAT
    // storage refuses a mode change it cannot represent.
    if (bits == ModeBits::exact &&
        (fstat(fd.get(), &st) != 0 || ((st.st_mode & 07777) != mode && fchmod(fd.get(), mode) != 0)))
        failure = WriteFailure::create;
    // close() can report a failed write-back of delayed data.
    else if (!writeAll(fd.get(), content.data(), content.size()) || (flush && fsync(fd.get()) != 0) || !fd.close())
        failure = WriteFailure::write;

    if (failure != WriteFailure::none) {
        // unlink may overwrite errno, which must still name the first failure.
        int err = errno;
        unlink(path);
        errno = err;
    }
    return failure;
}

}  // namespace

WriteFailure writeDurably(const char *path, const std::string &content, mode_t mode, ModeBits bits)
{
    return writeFile(path, content, mode, bits, true);
}

// A name in the same folder keeps both paths in one directory for the rename. The suffix needs
// four bytes, so the file's own name must leave that room within maxNameBytes.
std::string replacementPathFor(const char *path) { return std::string(path) + ".tmp"; }

// Must not run while a replacement of the same path is under way, as it would remove the temporary
// in use.
void removeReplacementLeftover(const char *path) { unlink(replacementPathFor(path).c_str()); }

namespace {

// The content into a temporary beside `path`, renamed over it; `flush` makes
// both the bytes and the rename last through a power cut.
WriteFailure replaceFile(const char *path, const std::string &content, mode_t mode, ModeBits bits, bool flush)
{
    std::string temporary = replacementPathFor(path);
    // With `flush` the bytes reach the disk before the rename; in the other order a power cut
    // could leave the new name on incomplete content.
    WriteFailure failure = writeFile(temporary.c_str(), content, mode, bits, flush);
    if (failure != WriteFailure::none)
        return failure;
    if (rename(temporary.c_str(), path) != 0) {
        int err = errno;
        unlink(temporary.c_str());
        errno = err;
        return WriteFailure::write;
    }
    // The rename has already happened, so a folder that cannot be synced is not reported as a
    // failure.
    if (flush)
        syncFolderOf(path);
    return WriteFailure::none;
}

} // namespace

WriteFailure replaceDurably(const char *path, const std::string &content, mode_t mode, ModeBits bits)
{
    return replaceFile(path, content, mode, bits, true);
}

WriteFailure replaceAtomically(const char *path, const std::string &content, mode_t mode)
{
    return replaceFile(path, content, mode, ModeBits::masked, false);
}

void startWriteBack(int fd, off_t offset, off_t length)
{
    (void)sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int waitForWriteBack(int fd)
{
    // Offset and length 0 cover the whole file. The first wait matters for pages already being
    // written, perhaps by startWriteBack, and changed again since: without it their newer content
    // could be skipped.
    if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) ==
        0)
        return 0;
    // Only a missing call falls back to fsync; a real write error is returned as it is.
    if (errno != ENOSYS)
        return errno;
    return fsync(fd) == 0 ? 0 : errno;
}

bool storageSpace(const char *path, uint64_t *free, uint64_t *total)
{
    // f_bavail leaves out blocks reserved for privileged processes. Both counts are in units of
    // f_frsize and are widened before multiplying, so large storage does not overflow a 32-bit
    // type.
    struct statvfs st;
    if (statvfs(path, &st) != 0)
        return false;
    *free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    *total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    return true;
}

int syncFileSystem(const char *path)
{
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno;
    return syncfs(fd.get()) == 0 ? 0 : errno;
}

bool TemporaryFile::create(uint64_t *kept)
{
    if (kept == nullptr || *kept == 0) {
        if (kept != nullptr)
            *kept = 0;
        fd_.reset(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        return bool(fd_);
    }
    // No O_TRUNC here, since the old bytes are wanted; O_NOFOLLOW makes the open fail on a
    // symbolic link at the name.
    fd_.reset(open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    struct stat st;
    if (!fd_ || fstat(fd_.get(), &st) != 0)
        return false;
    // Never past its end: ftruncate would make up zeros.
    *kept = std::min<uint64_t>(*kept, static_cast<uint64_t>(st.st_size));
    auto at = static_cast<off_t>(*kept);
    // ftruncate does not move the offset, hence the lseek. With *kept 1000, a file of 1500 bytes
    // loses its last 500 and writing resumes at 1000; one of 600 stays whole, *kept becomes 600
    // and writing resumes there.
    return ftruncate(fd_.get(), at) == 0 && lseek(fd_.get(), at, SEEK_SET) == at;
}

bool TemporaryFile::flush()
{
    bool flushed = fsync(fd_.get()) == 0;
    // Saved because close() may overwrite it; when both fail, the fsync error is the one reported.
    int err = errno;
    bool closed = close();
    if (!flushed)
        errno = err;
    return flushed && closed;
}

bool TemporaryFile::close()
{
    // close() can report a failed write-back of delayed data too.
    return fd_.close();
}

TemporaryFile::~TemporaryFile()
{
    fd_.reset();
    // Removes the path even if create() was never called. A moved-from object has kept_ set, so
    // only the new owner removes the file.
    if (!kept_)
        unlink(path_.c_str());
}

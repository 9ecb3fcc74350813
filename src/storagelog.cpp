#include "storagelog.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "files.h"

namespace {

// Built once at start, so that a line allocates nothing.
std::string logPath;
std::string previousPath;
std::string storagePath;
std::string storageParent;
uint64_t logLimit = storageLogLimit;
// The device the storage had when last seen mounted: a log file on it says
// the storage is still there (unmounted, the path leads to the file system
// above), so a line needs no mount check of its own.
dev_t mountedOn = 0;
bool seenMounted = false;

// The storage's device while it is mounted: its folder then lies on another
// file system than the folder above it.
bool mountedDevice(dev_t *device)
{
    struct stat storage;
    if (stat(storagePath.c_str(), &storage) != 0 || !S_ISDIR(storage.st_mode))
        return false;
    if (!seenMounted || storage.st_dev != mountedOn) {
        // Unmounted, or mounted again as another device.
        struct stat parent;
        if (stat(storageParent.c_str(), &parent) != 0 || storage.st_dev == parent.st_dev)
            return false;
        mountedOn = storage.st_dev;
        seenMounted = true;
    }
    *device = storage.st_dev;
    return true;
}

// The folders between the storage and the log, as the owner may have
// removed them in a USB session.
void makeFolders()
{
    std::string &path = logPath;
    for (size_t at = path.find('/', storagePath.size() + 1); at != std::string::npos; at = path.find('/', at + 1)) {
        path[at] = '\0';
        mkdir(path.c_str(), 0755);
        path[at] = '/';
    }
}

int openLog()
{
    int fd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno == ENOENT) {
        makeFolders();
        fd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    }
    return fd;
}

// All the parts, resumed after a short write; the first 8 (a line has 4 at
// most).
void writeParts(int fd, const struct iovec *parts, int count)
{
    struct iovec rest[8];
    if (count > 8)
        count = 8;
    for (int i = 0; i < count; i++)
        rest[i] = parts[i];
    struct iovec *next = rest;
    while (count > 0) {
        ssize_t wrote = writev(fd, next, count);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        auto left = static_cast<size_t>(wrote);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            next++;
            count--;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}

}  // namespace

void appendToStorageLog(const struct iovec *parts, int count)
{
    if (logPath.empty())
        return;
    uint64_t length = 0;
    for (int i = 0; i < count; i++)
        length += parts[i].iov_len;
    // The file itself on the storage's device says the storage is there: a
    // line then costs open, fstat, write and close. Anything else (no file,
    // a file on the bare mount point, the storage never seen) takes the
    // mount check first, so nothing goes under the bare mount point.
    struct stat opened;
    int fd = -1;
    if (seenMounted) {
        fd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != mountedOn)) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        dev_t device;
        if (!mountedDevice(&device) || (fd = openLog()) < 0)
            return;
        // Unmounted since the look: the file is not on the storage.
        if (fstat(fd, &opened) != 0 || opened.st_dev != device) {
            close(fd);
            return;
        }
    }
    // The size is the file's own, whoever wrote it last.
    if (static_cast<uint64_t>(opened.st_size) + length > logLimit) {
        close(fd);
        if (rename(logPath.c_str(), previousPath.c_str()) != 0 || (fd = openLog()) < 0)
            return;
        if (fstat(fd, &opened) != 0 || opened.st_dev != mountedOn) {
            close(fd);
            return;
        }
    }
    writeParts(fd, parts, count);
    close(fd);
}

void startStorageLog(const char *path, const char *storage, uint64_t limit)
{
    if (path == nullptr || *path == '\0' || storage == nullptr || *storage == '\0') {
        setLineCopy(nullptr);
        logPath.clear();
        return;
    }
    logPath = path;
    previousPath = logPath + ".1";
    storagePath = storage;
    while (storagePath.size() > 1 && storagePath.back() == '/')
        storagePath.pop_back();
    storageParent = folderOf(storagePath.c_str());
    logLimit = limit;
    seenMounted = false;
    setLineCopy(appendToStorageLog);
}

void startStorageLogFromEnvironment() { startStorageLog(getenv("TOMEWICK_LOG"), getenv("TOMEWICK_LOG_STORAGE")); }

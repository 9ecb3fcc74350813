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

// The storage's device while it is mounted: its folder then lies on another
// file system than the folder above it.
bool mountedDevice(dev_t *device)
{
    struct stat parent;
    struct stat storage;
    if (stat(storageParent.c_str(), &parent) != 0 || stat(storagePath.c_str(), &storage) != 0)
        return false;
    if (!S_ISDIR(storage.st_mode) || storage.st_dev == parent.st_dev)
        return false;
    *device = storage.st_dev;
    return true;
}

// The folders between the storage and the log, as the owner may have
// removed them in a USB session.
void makeFolders()
{
    std::string &path = logPath;
    for (size_t at = path.find('/', storagePath.size() + 1); at != std::string::npos;
         at = path.find('/', at + 1)) {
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
    dev_t device;
    if (logPath.empty() || !mountedDevice(&device))
        return;
    uint64_t length = 0;
    for (int i = 0; i < count; i++)
        length += parts[i].iov_len;
    struct stat log;
    if (stat(logPath.c_str(), &log) == 0 && static_cast<uint64_t>(log.st_size) + length > logLimit &&
        rename(logPath.c_str(), previousPath.c_str()) != 0)
        return;
    int fd = openLog();
    if (fd < 0)
        return;
    // Unmounted since the look above: nothing goes under the bare mount point.
    struct stat opened;
    if (fstat(fd, &opened) == 0 && opened.st_dev == device)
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
    setLineCopy(appendToStorageLog);
}

void startStorageLogFromEnvironment() { startStorageLog(getenv("TOMEWICK_LOG"), getenv("TOMEWICK_LOG_STORAGE")); }

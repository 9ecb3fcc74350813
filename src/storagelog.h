// The daemon's copy of its lines in a log on the owner's storage, for an
// owner with no shell on the reader. The start script names the file; the
// lines also go to stderr and stdout as always (syslog keeps those).
#pragma once

#include <cstdint>
#include <sys/uio.h>

// The size the log and its one previous file stay under.
inline constexpr uint64_t storageLogLimit = 262144;

// From now on every line error.h writes is appended to `path`, a file below
// the mount point `storage`: only while `storage` is mounted (a folder on
// another file system than its parent; once seen so, a log file on that
// same file system says it still is), the file opened and closed for each
// line (a file held open there would block the owner's USB session), the
// folders below `storage` made when missing. Before a line that would take
// the file past `limit` bytes, measured from the file itself (the owner may
// have replaced it meanwhile), it is renamed "<path>.1", replacing the one
// before. A null or empty `path` or `storage` stops the copy.
void startStorageLog(const char *path, const char *storage, uint64_t limit = storageLogLimit);

// startStorageLog with TOMEWICK_LOG and TOMEWICK_LOG_STORAGE of the
// environment; no copy when either is unset or empty.
void startStorageLogFromEnvironment();

// Appends one line, the `count` parts joined, by the rules above; failures
// are silent (the line is in syslog). Allocates nothing.
void appendToStorageLog(const struct iovec *parts, int count);

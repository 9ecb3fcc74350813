// What the daemon pays for its copy of each line in the log on the storage:
// the mount check, the size look, open, write, close. The storage is a tmpfs
// mounted in this process's own mount namespace (root needed), so the figures
// leave out the storage's own writes, as the page cache takes them.
#include "storagelog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string storage;

bool mountStorage()
{
    char pattern[] = "/tmp/tomewick-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    storage = std::string(pattern) + "/onboard";
    return mkdir(storage.c_str(), 0755) == 0 && mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=4m") == 0;
}

// A download's report, as long as the daemon's usual one.
const std::string line = "2027-01-02 03:04:05 +0000 Downloading http://192.168.1.20:8080/get/epub/1234/calibre "
                         "to /mnt/onboard/Author Number 12/A Title of Book 1234.epub";

void append()
{
    struct iovec parts[] = {{const_cast<char *>(line.data()), line.size()}, {const_cast<char *>("\n"), 1}};
    appendToStorageLog(parts, 2);
}

// Each line appended, the log moved to ".1" at 256 KB as it fills.
void BM_AppendLine(benchmark::State &state)
{
    std::string log = storage + "/.adds/tomewick/tomewick.log";
    startStorageLog(log.c_str(), storage.c_str());
    for (auto _ : state)
        append();
    startStorageLog(nullptr, nullptr);
}
BENCHMARK(BM_AppendLine);

// The storage away (the owner's USB session): the mount check alone.
void BM_AppendWhileAway(benchmark::State &state)
{
    std::string log = storage + "/.adds/tomewick/tomewick.log";
    umount(storage.c_str());
    startStorageLog(log.c_str(), storage.c_str());
    for (auto _ : state)
        append();
    startStorageLog(nullptr, nullptr);
    mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=4m");
}
BENCHMARK(BM_AppendWhileAway);

}  // namespace

int main(int argc, char **argv)
{
    if (!mountStorage()) {
        fprintf(stderr, "bench_storagelog: a tmpfs in a mount namespace of its own needs root\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    umount(storage.c_str());
    rmdir(storage.c_str());
    rmdir(storage.substr(0, storage.rfind('/')).c_str());
    return 0;
}

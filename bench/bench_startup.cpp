// Start-up cost of the known-book set in a process of its own, so that its
// peak resident memory is the load's and not the fixture's:
//
//   bench_startup write FOLDER BOOKS RECORDS   writes the two files
//   bench_startup load FOLDER                   loads them once, prints a line
//
// The line gives the UUIDs loaded, the wall time of loadUUIDs and the
// process's VmHWM before and after it, in KiB.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "config.h"
#include "error.h"
#include "library.h"
#include "uuids.h"

namespace {

long peakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

int write(const std::string &folder, uint64_t books, uint64_t records)
{
    std::ofstream downloaded(folder + "/downloaded", std::ios::binary);
    for (uint64_t n = 0; n < records; n++) {
        uuid_t u;
        benchlib::numbered(n, u);
        downloaded.write(reinterpret_cast<const char *>(u), sizeof u);
    }
    // Written book by book: the fixture itself never needs the whole text.
    std::ofstream metadata(folder + "/metadata.calibre", std::ios::binary);
    metadata << "[\n";
    for (uint64_t n = 0; n < books; n++)
        metadata << benchlib::calibreBook(records + n) << (n + 1 < books ? ",\n" : "\n");
    metadata << "]\n";
    return downloaded && metadata ? 0 : 1;
}

int load(const std::string &folder)
{
    std::string downloaded = folder + "/downloaded";
    std::string metadata = folder + "/metadata.calibre";
    config.downloadedbooksfile = downloaded.c_str();
    config.calibremetadatafile = metadata.c_str();

    long before = peakKiB();
    auto start = std::chrono::steady_clock::now();
    loadUUIDs();
    auto end = std::chrono::steady_clock::now();
    long after = peakKiB();
    printf("uuids %u ms %.1f hwm_before_kib %ld hwm_after_kib %ld level %d\n", uuidsOnDevice.count,
           std::chrono::duration<double, std::milli>(end - start).count(), before, after, errorDetails.level);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "write") == 0)
        return write(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    if (argc == 3 && strcmp(argv[1], "load") == 0)
        return load(argv[2]);
    fprintf(stderr, "usage: %s write FOLDER BOOKS RECORDS | load FOLDER\n", argv[0]);
    return 2;
}

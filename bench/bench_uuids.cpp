// Start-up load and lookups of the known-book set at the size of a large
// library: 50,000 downloaded books plus 50,000 books in Calibre's metadata.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "library.h"
#include "uuids.h"

namespace {

using benchlib::calibreBook;
using benchlib::numbered;

// Book numbers 0 to 49,999 go into the records file and 50,000 to 99,999 into the metadata, so the
// two ranges do not overlap and loading both should give the plain sum.
constexpr uint64_t downloadedBooks = 50000;
constexpr uint64_t calibreBooks = 50000;

// The two files, written once into a private folder that goes at exit.
struct Fixture {
    std::filesystem::path folder;
    std::string downloaded;
    std::string metadata;
    size_t metadataBytes = 0;

    Fixture()
    {
        // mkdtemp replaces the six X's in place, so the string must be writable and the folder's
        // name is known only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "tomewick-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        folder = pattern;
        downloaded = (folder / "downloaded").string();
        metadata = (folder / "metadata.calibre").string();

        // Stays open until the constructor returns, which flushes it; the benchmarks load the file
        // only after that.
        std::ofstream records(downloaded, std::ios::binary);
        for (uint64_t n = 0; n < downloadedBooks; n++) {
            uuid_t u;
            numbered(n, u);
            records.write(reinterpret_cast<const char *>(u), sizeof u);
        }

        std::string json = "[\n";
        for (uint64_t n = 0; n < calibreBooks; n++) {
            json += calibreBook(downloadedBooks + n);
            json += n + 1 < calibreBooks ? ",\n" : "\n";
        }
        json += "]\n";
        metadataBytes = json.size();
        std::ofstream(metadata, std::ios::binary) << json;

        // These pointers hold only while the two strings live unchanged, which the one static
        // fixture ensures until exit.
        config.downloadedbooksfile = downloaded.c_str();
        config.calibremetadatafile = metadata.c_str();
    }
    ~Fixture()
    {
        // With an error_code, a failed removal cannot throw out of the destructor and end the
        // process.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture &fixture()
{
    // Built by whichever benchmark asks first and shared by the later ones. They ask before their
    // timing loop, which keeps the writing of the files out of the figures.
    static Fixture files;
    return files;
}

void checkLoaded(benchmark::State &state, unsigned expected)
{
    // Sees only what the last round left behind, so it is called once, after the loop.
    if (uuidsOnDevice.count != expected || errorDetails.level != 0)
        state.SkipWithError("the set did not load as expected");
}

void BM_LoadDownloaded(benchmark::State &state)
{
    fixture();
    for (auto _ : state) {
        // Freed inside the timed loop, so a round also pays for releasing the set before it.
        freeUuidList(&uuidsOnDevice);
        loadUUIDsDownloaded();
    }
    checkLoaded(state, downloadedBooks);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * downloadedBooks));
}

void BM_LoadCalibre(benchmark::State &state)
{
    Fixture &files = fixture();
    for (auto _ : state) {
        freeUuidList(&uuidsOnDevice);
        loadUUIDsCalibre();
    }
    checkLoaded(state, calibreBooks);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * calibreBooks));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.metadataBytes));
}

// What start-up pays: both files, 100,000 UUIDs.
void BM_LoadUUIDs(benchmark::State &state)
{
    fixture();
    for (auto _ : state) {
        freeUuidList(&uuidsOnDevice);
        loadUUIDs();
    }
    checkLoaded(state, downloadedBooks + calibreBooks);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (downloadedBooks + calibreBooks)));
}

// One harvest of a 50,000-book catalogue against the loaded set: every
// other entry is on the reader.
void BM_LookupCatalogue(benchmark::State &state)
{
    fixture();
    freeUuidList(&uuidsOnDevice);
    loadUUIDs();
    constexpr uint64_t catalogue = 50000;
    std::vector<std::array<unsigned char, 16>> entries(catalogue);
    // Even i gives 0 to 49,998, all in the records file; odd i gives 100,001 to 149,999, past both
    // files. That makes 25,000 hits, none of them from the metadata.
    for (uint64_t i = 0; i < catalogue; i++)
        numbered(i % 2 == 0 ? i : downloadedBooks + calibreBooks + i, entries[i].data());

    int found = 0;
    for (auto _ : state) {
        found = 0;
        for (const auto &entry : entries)
            found += uuidIsOnDevice(entry.data());
        // Keeps the compiler from dropping lookups whose result is otherwise overwritten by the
        // next round.
        benchmark::DoNotOptimize(found);
    }
    if (found != static_cast<int>(catalogue / 2))
        state.SkipWithError("wrong number of known entries");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * catalogue));
}

}  // namespace

BENCHMARK(BM_LoadDownloaded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCalibre)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUUIDs)->Unit(benchmark::kMillisecond);
// The time shown is for all 50,000 lookups of a round; the item rate gives the cost of one.
BENCHMARK(BM_LookupCatalogue)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

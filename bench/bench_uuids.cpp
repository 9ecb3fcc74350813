// Start-up load and lookups of the known-book set at the size of a large
// library: 50,000 downloaded books plus 50,000 books in Calibre's metadata;
// and the index's inserts for UUIDs a hostile server crafted to collide.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "library.h"
#include "placed.h"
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

// The lookups of a harvest of a 50,000-book catalogue against the loaded
// set: every other entry is on the reader.
void lookUpCatalogue(benchmark::State &state)
{
    constexpr uint64_t catalogue = 50000;
    std::vector<std::array<unsigned char, 16>> entries(catalogue);
    for (uint64_t i = 0; i < catalogue; i++)
        numbered(i % 2 == 0 ? i : downloadedBooks + calibreBooks + i, entries[i].data());
    int found = 0;
    for (auto _ : state) {
        found = 0;
        for (const auto &entry : entries)
            found += uuidIsOnDevice(entry.data());
        benchmark::DoNotOptimize(found);
    }
    if (found != static_cast<int>(catalogue / 2))
        state.SkipWithError("wrong number of known entries");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * catalogue));
}

// One harvest of a 50,000-book catalogue against the loaded set: every
// other entry is on the reader.
void BM_LookupCatalogue(benchmark::State &state)
{
    fixture();
    freeUuidList(&uuidsOnDevice);
    loadUUIDs();
    lookUpCatalogue(state);
}

// The index's hash before it was keyed: fixed, so a server could compute it.
uint32_t fixedHash(const unsigned char *uuid)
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

// `count` distinct UUIDs that all share one fixed hash, as a hostile server
// would pick them: the second half cancels the first half's product.
std::vector<std::array<unsigned char, 16>> craftedUuids(uint64_t count)
{
    std::vector<std::array<unsigned char, 16>> uuids(count);
    for (uint64_t i = 0; i < count; i++) {
        numbered(i, uuids[i].data());
        uint64_t high;
        memcpy(&high, uuids[i].data(), 8);
        uint64_t low = high * 0x9e3779b97f4a7c15ULL ^ 0x5eedULL;
        memcpy(uuids[i].data() + 8, &low, 8);
    }
    return uuids;
}

std::vector<std::array<unsigned char, 16>> randomUuids(uint64_t count)
{
    std::vector<std::array<unsigned char, 16>> uuids(count);
    for (uint64_t i = 0; i < count; i++)
        numbered(i, uuids[i].data());
    return uuids;
}

// A catalogue's new books into a fresh set, each then looked up once.
void insertAndFind(benchmark::State &state, const std::vector<std::array<unsigned char, 16>> &uuids)
{
    UuidList list = {0, 0, nullptr, nullptr, 0, 0};
    unsigned found = 0;
    for (auto _ : state) {
        freeUuidList(&list);
        for (const auto &uuid : uuids)
            pushUUID(&list, uuid.data());
        found = 0;
        for (const auto &uuid : uuids)
            found += static_cast<unsigned>(uuidListContains(&list, uuid.data()));
        benchmark::DoNotOptimize(found);
    }
    if (found != uuids.size() || list.count != uuids.size())
        state.SkipWithError("a UUID was lost");
    freeUuidList(&list);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * uuids.size()));
}

void BM_CraftedUuids(benchmark::State &state)
{
    auto uuids = craftedUuids(static_cast<uint64_t>(state.range(0)));
    for (const auto &uuid : uuids) {
        if (fixedHash(uuid.data()) != fixedHash(uuids[0].data())) {
            state.SkipWithError("the crafted UUIDs do not share the fixed hash");
            return;
        }
    }
    insertAndFind(state, uuids);
}

void BM_RandomUuids(benchmark::State &state) { insertAndFind(state, randomUuids(static_cast<uint64_t>(state.range(0)))); }

// The removal's records ([sync] remove = yes) of `placed` books and `removed`
// books, numbered from `first`, loaded as start-up loads them.
void loadRemovalRecords(benchmark::State &state, uint64_t first, uint64_t placed, uint64_t removed)
{
    Fixture &files = fixture();
    config.remove = "yes";
    PlacedState records;
    for (uint64_t n = 0; n < placed; n++) {
        PlacedBook book;
        numbered(first + n, book.uuid.data());
        book.size = 1;
        book.instance = "instance";
        book.library = "library";
        book.path = (files.folder / ("book" + std::to_string(n) + ".epub")).string();
        records.books.push_back(book);
    }
    for (uint64_t n = 0; n < removed; n++) {
        UuidBytes uuid;
        numbered(first + placed + n, uuid.data());
        records.removed.push_back(uuid);
    }
    std::ofstream(placedStatePath(), std::ios::binary | std::ios::trunc) << formatPlaced(records);
    loadPlaced();
    if (errorDetails.level != 0 || placedState().books.size() != placed || placedState().removed.size() != removed)
        state.SkipWithError("the removal's records did not load");
}

// BM_LookupCatalogue with N books removed by the daemon on record: each
// known book is also looked for among them.
void BM_LookupCatalogueWithRemoved(benchmark::State &state)
{
    fixture();
    freeUuidList(&uuidsOnDevice);
    loadUUIDs();
    auto removed = static_cast<uint64_t>(state.range(0));
    loadRemovalRecords(state, 1ULL << 40, 0, removed);
    lookUpCatalogue(state);
    config.remove = "no";
    resetPlaced();
}

// A complete walk of N books against the records of the same N placed
// books: each record is looked for in the walk, none is missing.
void BM_RemovalCountsAWalk(benchmark::State &state)
{
    auto count = static_cast<uint64_t>(state.range(0));
    loadRemovalRecords(state, 0, count, 0);
    std::vector<Book> walk(count);
    for (uint64_t i = 0; i < count; i++)
        numbered(i, walk[i].uuid);
    WalkEnd whole{true, true, true, false, false};
    for (auto _ : state)
        benchmark::DoNotOptimize(removeGoneBooks(walk.data(), static_cast<int>(count), whole, "library").removed);
    for (const PlacedBook &book : placedState().books)
        if (book.misses != 0)
            state.SkipWithError("a book of the walk was counted missing");
    config.remove = "no";
    resetPlaced();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

}  // namespace

BENCHMARK(BM_LoadDownloaded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCalibre)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUUIDs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupCatalogue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupCatalogueWithRemoved)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemovalCountsAWalk)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CraftedUuids)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomUuids)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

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
#include "uuids.h"

namespace {

constexpr uint64_t downloadedBooks = 50000;
constexpr uint64_t calibreBooks = 50000;

// A distinct, random-looking version-4 UUID for each n.
void numbered(uint64_t n, uuid_t out)
{
    uint64_t x = n * 0x9e3779b97f4a7c15ULL + 1;
    for (int i = 0; i < 16; i++) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        out[i] = static_cast<unsigned char>(x >> 56);
    }
    out[6] = static_cast<unsigned char>((out[6] & 0x0f) | 0x40);
    out[8] = static_cast<unsigned char>((out[8] & 0x3f) | 0x80);
}

std::string numberedText(uint64_t n)
{
    uuid_t u;
    numbered(n, u);
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

// One book as Calibre lays it out on the reader: about 1 KB of other keys
// around its "uuid", with nested objects and arrays.
std::string calibreBook(uint64_t n)
{
    std::string id = std::to_string(n);
    std::string b;
    b += "  {\n";
    b += "    \"application_id\": " + id + ",\n";
    b += "    \"author_sort\": \"Author, Some " + id + "\",\n";
    b += "    \"author_sort_map\": {\n      \"Some Author " + id + "\": \"Author, Some " + id + "\"\n    },\n";
    b += "    \"authors\": [\n      \"Some Author " + id + "\"\n    ],\n";
    b += "    \"book_producer\": null,\n";
    b += "    \"comments\": \"<div><p>A long description of book " + id + ", as the publisher wrote it, with "
         "<em>markup</em> and some more words to give it the length that real descriptions have. "
         "It goes on about the plot, the author and the reviews.</p></div>\",\n";
    b += "    \"cover\": null,\n";
    b += "    \"db_id\": null,\n";
    b += "    \"identifiers\": {\n      \"isbn\": \"978" + std::to_string(1000000000 + n) + "\",\n"
         "      \"calibre\": \"" + id + "\"\n    },\n";
    b += "    \"languages\": [\n      \"eng\"\n    ],\n";
    b += "    \"last_modified\": \"2023-05-01T12:34:56+00:00\",\n";
    b += "    \"lpath\": \"Some Author " + id + "/Title of Book " + id + " - Some Author " + id + ".epub\",\n";
    b += "    \"mime\": \"application/epub+zip\",\n";
    b += "    \"pubdate\": \"2001-01-01T00:00:00+00:00\",\n";
    b += "    \"publisher\": \"A Publishing House\",\n";
    b += "    \"rating\": null,\n";
    b += "    \"series\": \"A Series\",\n";
    b += "    \"series_index\": 3.0,\n";
    b += "    \"size\": " + std::to_string(250000 + n) + ",\n";
    b += "    \"tags\": [\n      \"Fiction\",\n      \"Adventure\"\n    ],\n";
    b += "    \"thumbnail\": null,\n";
    b += "    \"timestamp\": \"2023-05-01T12:34:56+00:00\",\n";
    b += "    \"title\": \"Title of Book " + id + "\",\n";
    b += "    \"title_sort\": \"Title of Book " + id + "\",\n";
    b += "    \"user_categories\": {},\n";
    b += "    \"user_metadata\": {},\n";
    b += "    \"uuid\": \"" + numberedText(n) + "\"\n";
    b += "  }";
    return b;
}

// The two files, written once into a private folder that goes at exit.
struct Fixture {
    std::filesystem::path folder;
    std::string downloaded;
    std::string metadata;
    size_t metadataBytes = 0;

    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tomewick-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        folder = pattern;
        downloaded = (folder / "downloaded").string();
        metadata = (folder / "metadata.calibre").string();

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

        config.downloadedbooksfile = downloaded.c_str();
        config.calibremetadatafile = metadata.c_str();
    }
    ~Fixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture &fixture()
{
    static Fixture files;
    return files;
}

void checkLoaded(benchmark::State &state, unsigned expected)
{
    if (uuidsOnDevice.count != expected || errorDetails.level != 0)
        state.SkipWithError("the set did not load as expected");
}

void BM_LoadDownloaded(benchmark::State &state)
{
    fixture();
    for (auto _ : state) {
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

}  // namespace

BENCHMARK(BM_LoadDownloaded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCalibre)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUUIDs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupCatalogue)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// One catalogue page of many entries: parsed as a transfer delivers it and
// harvested, at sizes an owner's --max-opds-items can ask of the server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <sys/resource.h>

#include "harvest.h"
#include "feed.h"
#include "xml.h"

namespace {

const char *const pageHead =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:dc=\"http://purl.org/dc/terms/\" "
    "xmlns:opds=\"http://opds-spec.org/2010/catalog\">\n"
    "  <id>calibre-navcatalog:4f6e6577657374</id>\n"
    "  <title>calibre Library :: By Newest</title>\n"
    "  <author>\n    <name>calibre</name>\n    <uri>https://calibre-ebook.com</uri>\n  </author>\n"
    "  <updated>2026-12-22T01:04:44+00:00</updated>\n"
    "  <link href=\"/opds/navcatalog/4f6e6577657374?library_id=library\" "
    "type=\"application/atom+xml;type=feed;profile=opds-catalog\" rel=\"first\"/>\n"
    "  <link href=\"/opds/navcatalog/4f6e6577657374?library_id=library&amp;offset=0\" "
    "type=\"application/atom+xml;type=feed;profile=opds-catalog\" rel=\"last\"/>\n";

// An entry as Calibre's content server writes it (bench/catalogue.py's), about 1.2 KB.
int writeEntry(char *out, size_t room, int n)
{
    return snprintf(
        out, room,
        "  <entry>\n"
        "    <title>Generated Volume %d</title>\n"
        "    <author>\n      <name>Writer %d</name>\n    </author>\n"
        "    <id>urn:uuid:5eed0000-0000-4000-8000-%012d</id>\n"
        "    <updated>2026-12-22T01:04:44+00:00</updated>\n"
        "    <published>2026-12-22T01:04:44+00:00</published>\n"
        "    <content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">RATING: \xe2\x98\x85\xe2\x98\x85"
        "\xe2\x98\x85\xe2\x98\x85<br/>TAGS: Fiction, Benchmark<br/>SERIES: Generated [%d]<br/>"
        "<p class=\"description\">Book %d of a generated library, with a description long enough that the "
        "entry weighs what Calibre's own entries weigh on the wire: most of them carry a blurb of a few hundred "
        "characters.</p></div></content>\n"
        "    <link type=\"application/epub+zip\" href=\"/get/epub/%d/library\" "
        "rel=\"http://opds-spec.org/acquisition\" length=\"1834\"/>\n"
        "    <link type=\"image/jpeg\" href=\"/get/cover/%d/library\" rel=\"http://opds-spec.org/cover\"/>\n"
        "    <link type=\"image/jpeg\" href=\"/get/thumb/%d/library\" rel=\"http://opds-spec.org/thumbnail\"/>\n"
        "    <link type=\"image/jpeg\" href=\"/get/cover/%d/library\" rel=\"http://opds-spec.org/image\"/>\n"
        "    <link type=\"image/jpeg\" href=\"/get/thumb/%d/library\" "
        "rel=\"http://opds-spec.org/image/thumbnail\"/>\n"
        "  </entry>\n",
        n, n % 997, n, n, n, n, n, n, n, n);
}

// A page of `entries` entries pushed into `parser` in the 16 KB blocks of a
// transfer, written as it goes: the page's text is never held whole.
void pushPage(FeedParser &parser, int entries)
{
    std::string block(pageHead);
    char entry[2048];
    for (int n = entries; n > 0; n--) {
        int length = writeEntry(entry, sizeof entry, n);
        block.append(entry, static_cast<size_t>(length));
        if (block.size() >= 16384) {
            parser.push(block.data(), block.size());
            block.clear();
        }
    }
    block += "</feed>\n";
    parser.push(block.data(), block.size());
}

double peakMiB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Fetch aside, what getBooks does with its first page: parse with the
// entries harvested as they end, context, capacity, the rest of the harvest.
void BM_HarvestPage(benchmark::State &state)
{
    int entries = static_cast<int>(state.range(0));
    for (auto _ : state) {
        XmlDoc doc;
        XPathContext context;
        Harvest harvest;
        harvest.begin(30);
        {
            FeedParser parser("bench");
            harvestWhileParsing(parser, &harvest);
            pushPage(parser, entries);
            doc = parser.finish();
        }
        context = getXPathContext(doc.get());
        harvest.reserve(getNumBooks(context.get()));
        harvestPage(doc.get(), &harvest);
        BookList list;
        harvest.finish(&list);
        if (list.count != entries)
            state.SkipWithError("not every entry was harvested");
    }
    state.counters["peak_MiB"] = peakMiB();
}

// The selection of the entry nodes alone, on the whole tree of a page parsed
// beforehand (what the harvest walks when nothing was harvested on the way).
void BM_SelectEntries(benchmark::State &state)
{
    int entries = static_cast<int>(state.range(0));
    FeedParser parser("bench");
    pushPage(parser, entries);
    XmlDoc doc = parser.finish();
    for (auto _ : state) {
        std::vector<xmlNode *> nodes = selectEntryNodes(doc.get());
        if (nodes.size() != 4 * static_cast<size_t>(entries))
            state.SkipWithError("not every entry was selected");
    }
    state.counters["peak_MiB"] = peakMiB();
}

// Writing the page's text alone: what BM_HarvestPage spends outside the daemon's code.
void BM_WritePage(benchmark::State &state)
{
    int entries = static_cast<int>(state.range(0));
    char entry[2048];
    for (auto _ : state) {
        size_t bytes = 0;
        for (int n = entries; n > 0; n--)
            bytes += static_cast<size_t>(writeEntry(entry, sizeof entry, n));
        benchmark::DoNotOptimize(bytes);
        state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    }
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int entries : {5000, 10000, 20000, 100000})
        b->Arg(entries);
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_HarvestPage)->Apply(sizes);
BENCHMARK(BM_SelectEntries)->Apply(sizes);
BENCHMARK(BM_WritePage)->Apply(sizes);

}  // namespace

// Catalogue shapes that made a lookup quadratic: many root entries titled
// "By Newest", and a title that comments split into many text nodes. Each at
// 1x, 10x and 100x; the document is parsed once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <string>

#include "harvest.h"
#include "error.h"
#include "feed.h"
#include "xml.h"

namespace {

const char *const feedOpen = "<?xml version='1.0' encoding='utf-8'?>\n"
                             "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
                             "  <updated>2026-12-22T01:04:44+00:00</updated>\n";

std::string rootEntry(const char *title, const std::string &href)
{
    return std::string("  <entry>\n    <title>") + title + "</title>\n    <link href=\"" + href +
           "\" type=\"application/atom+xml;type=feed;profile=opds-catalog\"/>\n  </entry>\n";
}

struct Parsed {
    XmlDoc doc;
    XPathContext context;  // released before doc

    explicit Parsed(const std::string &xml) { doc = parseFeed(xml.data(), xml.size(), "bench", &context); }
    ~Parsed() { context.reset(); }
};

void lookUpNewest(benchmark::State &state, const std::string &xml)
{
    Parsed feed(xml);
    for (auto _ : state) {
        XmlText href = findFeedByNewestURI(feed.context.get());
        if (!href)
            state.SkipWithError("no newest-first link found");
        benchmark::DoNotOptimize(href.get());
    }
    state.counters["entries"] = static_cast<double>(state.range(0));
}

// Every root entry is titled "By Newest": the first one's link counts.
void BM_NewestAmongTitled(benchmark::State &state)
{
    std::string xml = feedOpen;
    for (int64_t n = 0; n < state.range(0); n++)
        xml += rootEntry("By Newest", "/opds/navcatalog/" + std::to_string(n));
    lookUpNewest(state, xml + "</feed>\n");
}

// The one titled "By Newest" comes last: the lookup passes every entry.
void BM_NewestAfterOthers(benchmark::State &state)
{
    std::string xml = feedOpen;
    for (int64_t n = 1; n < state.range(0); n++)
        xml += rootEntry("By Title", "/opds/navcatalog/" + std::to_string(n));
    lookUpNewest(state, xml + rootEntry("By Newest", "/opds/navcatalog/4f6e6577657374") + "</feed>\n");
}

// A page of one entry whose title is n pieces, each ended by a comment: the
// harvest reads the title, its author and its id.
void BM_TitleSplitByComments(benchmark::State &state)
{
    std::string xml = feedOpen;
    xml += "  <entry>\n    <title>";
    for (int64_t n = 0; n < state.range(0); n++)
        xml += "ab<!---->";
    xml += "</title>\n    <author><name>Writer</name></author>\n"
           "    <id>urn:uuid:5eed0000-0000-4000-8000-000000000001</id>\n"
           "    <link type=\"application/epub+zip\" href=\"/get/epub/1/library\" "
           "rel=\"http://opds-spec.org/acquisition\"/>\n  </entry>\n</feed>\n";
    Parsed page(xml);
    for (auto _ : state) {
        Harvest harvest;
        harvest.begin(1);
        harvestPage(page.doc.get(), &harvest);
        BookList list;
        harvest.finish(&list);
        if (list.count != 1 || list.books[0].title == nullptr || xmlStrlen(list.books[0].title) != 2 * state.range(0))
            state.SkipWithError("the title was not read whole");
    }
    state.counters["nodes"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(BM_NewestAmongTitled)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewestAfterOthers)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TitleSplitByComments)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

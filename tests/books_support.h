// Shared by the tests of the books' modules: catalogue pages and entries made
// to measure, a book made by hand, and fixtures with settings of their own
// and the loopback fixture server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <libxml/parser.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "books.h"
#include "config.h"
#include "curl.h"
#include "error.h"
#include "fixture_server.h"
#include "harvest.h"
#include "refresh.h"
#include "session_support.h"
#include "support.h"
#include "uuids.h"
#include "xml.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Builds catalogue feeds as text and turns them into book lists by two routes: parsed straight
// from memory, or fetched over HTTP from a fixture server that answers with the same pages. Books
// are named by a number n, from which the title, author, UUID and links all follow, so a test can
// state the expected result as a list of numbers. The fixtures point the global config at a
// temporary folder, empty the shared known-book list around each test and put the old config back
// afterwards.
constexpr const char *acquisition = "http://opds-spec.org/acquisition";

inline std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

// The UUID of catalogue book `n`.
inline std::string uuidText(int n)
{
    // The fixed part is 24 characters and the number is padded to 12 digits, which with the
    // terminator fills all 37 bytes: n = 7 ends in 000000000007.
    char text[37];
    snprintf(text, sizeof text, "6f0c3a2e-1d2b-4c5e-9f00-%012d", n);
    return text;
}

inline std::string uuidBytes(const std::string &text)
{
    // The result is the 16 raw bytes, built with an explicit length because a UUID may contain
    // zero bytes that would end a C string.
    uuid_t uuid;
    EXPECT_EQ(uuid_parse(text.c_str(), uuid), 0);
    return std::string(reinterpret_cast<const char *>(uuid), sizeof uuid);
}

inline std::string uuidOf(const Book &book)
{
    // Lower case matches the letters in uuidText, so the two can be compared as strings.
    char text[37];
    uuid_unparse_lower(book.uuid, text);
    return text;
}

// Adds to the global list that BooksTest empties before and after each test, so call it from the
// test body, after SetUp.
inline void markKnown(int n)
{
    uuid_t uuid;
    ASSERT_EQ(uuid_parse(uuidText(n).c_str(), uuid), 0);
    pushUUID(&uuidsOnDevice, uuid);
}

// A null text becomes a visible marker, which keeps a missing value apart from an empty one in
// comparisons.
inline std::string text(const xmlChar *value) { return value != nullptr ? asChars(value) : "(none)"; }

// One Calibre-shaped entry of book `n`, offered as an epub.
inline std::string entryXml(int n, const std::string &title = "", const std::string &author = "")
{
    // An empty argument selects the default, so this cannot make an entry with an empty title.
    // Title and author go in unescaped: a caller who wants a literal ampersand must write it as an
    // entity.
    std::string t = title.empty() ? "Book " + std::to_string(n) : title;
    std::string a = author.empty() ? "Author " + std::to_string(n) : author;
    return "  <entry>\n    <title>" + t + "</title>\n    <author><name>" + a +
           "</name></author>\n    <id>urn:uuid:" + uuidText(n) +
           "</id>\n    <updated>2024-02-28T09:00:00+00:00</updated>\n"
           "    <link type=\"application/epub+zip\" href=\"/get/epub/" + std::to_string(n) +
           "/calibre\" rel=\"" + acquisition + "\"/>\n"
           "    <link type=\"image/jpeg\" href=\"/get/cover/" + std::to_string(n) +
           "/calibre\" rel=\"http://opds-spec.org/cover\"/>\n  </entry>\n";
}

// Routes, page links and the harvest's start address all take their target from here, because the
// server matches path and query exactly.
inline std::string pageTarget(int offset)
{
    return "/opds/navcatalog/4f6e6577657374?offset=" + std::to_string(offset);
}

inline std::string pageLink(const char *rel, int offset)
{
    return "  <link href=\"" + pageTarget(offset) + "\" rel=\"" + rel +
           "\" type=\"application/atom+xml;type=feed;profile=opds-catalog\"/>\n";
}

inline std::string feedXml(const std::string &links, const std::string &entries)
{
    return "<?xml version='1.0' encoding='utf-8'?>\n"
           "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:opds=\"http://opds-spec.org/2010/catalog\">\n"
           "  <id>calibre-all:timestamp</id>\n  <title>calibre Library</title>\n"
           "  <author><name>calibre</name></author>\n"
           "  <updated>2024-03-01T10:00:00+00:00</updated>\n" +
           links + entries + "</feed>\n";
}

// The page of the newest-first feed at `offset`, with these links and entries.
inline FixtureRoute pageRoute(const std::string &links, const std::string &entries, int offset = 0)
{
    FixtureRoute route;
    route.target = pageTarget(offset);
    route.body = feedXml(links, entries);
    return route;
}

// The newest-first feed as the server pages it: page p at offset p * 30,
// each with a next link (but the last) and the given last link.
inline std::vector<FixtureRoute> feedRoutes(const std::vector<std::vector<int>> &pages, int lastOffset)
{
    // Offsets count 30 per page however many books a page really holds. Two pages with lastOffset
    // 30 give routes at offsets 0 and 30; the first links next to 30, the second has no next link.
    // lastOffset is not checked against the pages, so it can name a page that has no route.
    std::vector<FixtureRoute> routes;
    for (size_t p = 0; p < pages.size(); p++) {
        std::string links = pageLink("first", 0);
        if (p + 1 < pages.size())
            links += pageLink("next", static_cast<int>(p + 1) * 30);
        links += pageLink("last", lastOffset);
        std::string entries;
        for (int n : pages[p])
            entries += entryXml(n);
        FixtureRoute route = pageRoute(links, entries, static_cast<int>(p) * 30);
        route.headers = {{"Content-Type", "application/atom+xml;profile=opds-catalog"}};
        routes.push_back(route);
    }
    return routes;
}

// Both ends are included: range(3, 5) gives 3, 4, 5, and a last below first gives an empty list.
inline std::vector<int> range(int first, int last)
{
    std::vector<int> out;
    for (int n = first; n <= last; n++)
        out.push_back(n);
    return out;
}

inline std::vector<std::string> titles(const BookList &list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list.count; i++)
        out.push_back(text(list.books[i].title));
    return out;
}

// The counterpart of titles() for expected values: {3, 1} gives "Book 3", "Book 1". It holds only
// for entries made with entryXml's default title.
inline std::vector<std::string> titlesOf(const std::vector<int> &books)
{
    std::vector<std::string> out;
    for (int n : books)
        out.push_back("Book " + std::to_string(n));
    return out;
}

// Names parameterized cases by their own name field; GoogleTest needs these unique and made of
// letters, digits and underscores.
template <typename Case>
inline std::string caseName(const ::testing::TestParamInfo<Case> &c)
{
    return c.param.name;
}

// A one-book array made by hand, released with freeBooks.
class HandBook {
public:
    HandBook(const char *title, const char *author,
             const std::vector<std::pair<const char *, const char *>> &links)
    {
        // Zeroed memory matters: linkCount starts at 0 and links at null, which is how a book
        // without links stays.
        book_ = static_cast<Book *>(calloc(1, sizeof(Book)));
        book_->title = title ? xmlStrdup(asXml(title)) : nullptr;
        book_->author = author ? xmlStrdup(asXml(author)) : nullptr;
        uuid_parse(uuidText(1).c_str(), book_->uuid);
        if (!links.empty())
            book_->links = static_cast<BookLink *>(calloc(links.size(), sizeof(BookLink)));
        for (const auto &[type, href] : links) {
            // linkCount serves as the next free index and ends equal to links.size(). A null type
            // or href stays null, so links with missing attributes can be made.
            BookLink &link = book_->links[book_->linkCount++];
            link.type = type ? xmlStrdup(asXml(type)) : nullptr;
            link.href = href ? xmlStrdup(asXml(href)) : nullptr;
        }
    }
    ~HandBook() { freeBooks(book_, 1); }
    // A copy would hand the same book to freeBooks twice.
    HandBook(const HandBook &) = delete;
    HandBook &operator=(const HandBook &) = delete;
    Book *get() const { return book_; }

private:
    Book *book_;
};

// A page parsed from memory, with the feed's XPath context.
struct MemoryPage {
    XmlDoc doc;
    XPathContext context;  // released before doc
    // Assigned in the body, not in an initializer list, because parseFeed writes to context, which
    // must already be constructed by then.
    explicit MemoryPage(const std::string &xml) { doc = parseFeed(xml.data(), xml.size(), "page.xml", &context); }
};

// The books of the one page `xml`, harvested from memory as a walk harvests
// a page, into slots for `capacity` books at first.
inline void harvestXml(const std::string &xml, BookList *list, int capacity = 30)
{
    MemoryPage page(xml);
    // A failed assertion returns from this function only and leaves the list untouched; the
    // calling test carries on.
    ASSERT_TRUE(page.context) << "the page does not parse";
    Harvest harvest;
    harvest.begin(capacity);
    harvestPage(page.doc.get(), &harvest);
    harvest.finish(list);
}

// Settings of the module's own, a fresh known-book set and report record.
class BooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The copy must come before the first change, since TearDown restores from it.
        saved_ = config;
        booksdir_ = dir_.file("books");
        downloaded_ = dir_.file("downloaded");
        timestamp_ = dir_.file("lastupdated");
        fs::create_directory(booksdir_);
        // config keeps bare pointers into the fixture's strings, so those members must not be
        // modified while a test runs. Only the books folder is created here; the other two are
        // just paths.
        config.booksdir = booksdir_.c_str();
        config.downloadedbooksfile = downloaded_.c_str();
        config.timestampfile = timestamp_.c_str();
        config.stopafteroldbooks = 0;
        config.device = "lo";
        config.timeout = 20;
        config.url = "http://127.0.0.1:9";
        config.username = nullptr;
        config.password = nullptr;
        freeUuidList(&uuidsOnDevice);
        clearError();
    }
    void TearDown() override
    {
        // Runs for plain BooksTest tests too, whose SetUp begins no session.
        endCurlSession();
        freeUuidList(&uuidsOnDevice);
        clearError();
        config = saved_;
    }

    TempDir dir_;
    std::string booksdir_;
    std::string downloaded_;
    std::string timestamp_;

private:
    Config saved_{};
};

// ---- The harvest over HTTP --------------------------------------------------

class BookServerTest : public BooksTest {
protected:
    void SetUp() override
    {
        BooksTest::SetUp();
        // The server keeps its route table and request log in the test's folder. It starts with no
        // routes, so a test serves its own before harvesting.
        server_.emplace(dir_.path().string());
        if (!server_->started())
            GTEST_SKIP() << "the fixture server (python3) could not be started";
        // url() returns a temporary string, so base_ keeps the text alive for the two pointers set
        // next.
        base_ = server_->url();
        calibreBaseURL = config.url = base_.c_str();
        beginCurlSession();
    }
    void TearDown() override
    {
        // The curl session ends first, while the server is still running; then the server is
        // stopped, before dir_ removes the folder it works in.
        BooksTest::TearDown();
        server_.reset();
    }

    // The temporary address lives until getBooks returns, as the whole call is one expression.
    int harvest(BookList *list) { return getBooks(server_->url(pageTarget(0)).c_str(), list); }
    std::vector<std::string> pagesFetched() const
    {
        std::vector<std::string> out;
        for (const std::string &target : server_->targets())
            if (target.rfind("/opds/", 0) == 0)
                out.push_back(target);
        return out;
    }

    std::optional<FixtureServer> server_;
    std::string base_;
};

}  // namespace

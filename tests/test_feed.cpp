// Catalogue navigation on feed documents parsed in memory: the last-updated
// moment, the newest-first feed, and paging.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <regex.h>
#include <string>
#include <tuple>
#include <vector>

#include "curl.h"
#include "error.h"
#include "feed.h"
#include "handles.h"
#include "session_support.h"
#include "support.h"
#include "xml.h"
#include "xmlhandles.h"

using namespace testsupport;

namespace {

// TOMEWICK_TEST_SOURCE_DIR comes from the build, so the sample feeds are found whatever folder the
// tests are started from.
const std::string feedsDir = std::string(TOMEWICK_TEST_SOURCE_DIR) + "/data/feeds";

// A parsed feed with its context, as parseXML hands them out.
struct Feed {
    XmlDoc doc;
    XPathContext context;

    // doc is assigned in the body because parseFeed also fills in context through the pointer. In
    // an initialiser list the call would run before context is constructed, and its construction
    // would then overwrite what parseFeed stored.
    explicit Feed(const std::string &xml) { doc = parseFeed(xml.data(), xml.size(), "test", &context); }
    // The XPath context points into the document, so it has to be released before it.
    ~Feed() { context.reset(); }
};

// The default namespace puts unprefixed elements of inner into Atom, where the `_:` steps of the
// queries look for them. The text is pasted in as it is, so a caller writes an ampersand as
// &amp;amp; itself.
std::string atom(const std::string &inner)
{
    return "<feed xmlns=\"http://www.w3.org/2005/Atom\">" + inner + "</feed>";
}

// A null argument leaves that link out, which is how the tests build a last page (no next) or a
// feed without a last link. The hrefs are not escaped.
std::string links(const char *next, const char *last)
{
    std::string out;
    if (next)
        out += std::string("<link rel=\"next\" href=\"") + next + "\"/>";
    if (last)
        out += std::string("<link rel=\"last\" href=\"") + last + "\"/>";
    return out;
}

// Runs the test body's checks in a given TZ, restoring the previous one.
class ZoneGuard {
public:
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. The time zone belongs to the whole process, so guards have to nest and not overlap
    // across threads.
    explicit ZoneGuard(const char *zone)
    {
        const char *previous = getenv("TZ");
        hadZone_ = previous != nullptr;
        if (hadZone_)
            previous_ = previous;
        setenv("TZ", zone, 1);
        // The C library caches the zone, and not every time function reads TZ again by itself, so
        // each change is followed by tzset.
        tzset();
    }
    ~ZoneGuard()
    {
        // An unset TZ and an empty one mean different zones, so a variable that was not there is
        // removed again and not set to "".
        if (hadZone_)
            setenv("TZ", previous_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadZone_ = false;
    std::string previous_;
};

TEST(MungLastUpdatedString, RemovesOnlyTheColonOfA25CharacterOffset)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // The first two inputs have 25 characters with the colon at index 22. The others must stay as
    // they are: "+0500" makes 24 characters, "+05:000" makes 26, and "+05-00" makes 25 but has a
    // dash at index 22.
    const Case cases[] = {
        {"2024-03-01T10:00:00+05:00", "2024-03-01T10:00:00+0500"},
        {"2024-03-01T10:00:00-01:30", "2024-03-01T10:00:00-0130"},
        {"2024-03-01T10:00:00+0500", "2024-03-01T10:00:00+0500"},
        {"2024-03-01T10:00:00+05:000", "2024-03-01T10:00:00+05:000"},
        {"2024-03-01T10:00:00+05-00", "2024-03-01T10:00:00+05-00"},
        {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // The function edits its argument in place, so it gets a writable copy. The std::string
        // keeps its old size of 25 after the text has shrunk, which is why the check compares C
        // strings up to the first null byte.
        std::string text = c.in;
        mungLastUpdatedString(text.data());
        EXPECT_STREQ(c.out, text.c_str()) << c.in;
    }
}

TEST(FeedLastUpdatedTime, IsTheTrueMomentWhateverTheReadersZone)
{
    // 2024-03-01T10:00:00 UTC
    const time_t tenUtc = 1709287200;
    struct Case {
        const char *updated;
        time_t moment;
    };
    // The moment is the written time minus its offset: 10:00 at +05:00 is 05:00 UTC, 18000 seconds
    // before tenUtc, and 10:00 at -01:30 is 11:30 UTC, 5400 seconds after it. Text behind a
    // complete time is ignored. The last case uses second 1 because 0 is the result for a time
    // that can't be used.
    const Case cases[] = {
        {"2024-03-01T10:00:00+00:00", tenUtc},
        {"2024-03-01T10:00:00+0000", tenUtc},
        {"2024-03-01T10:00:00+05:00", tenUtc - 5 * 3600},
        {"2024-03-01T10:00:00+0500", tenUtc - 5 * 3600},
        {"2024-03-01T10:00:00-01:30", tenUtc + 90 * 60},
        {"2024-03-01T10:00:00Z", tenUtc},
        {"2024-03-01T10:00:00+00:00 and then some", tenUtc},
        {"1970-01-01T00:00:01+00:00", 1},
    };
    // POSIX zone strings work without an installed zone database. Their sign is reversed, so
    // "<+03>-3" lies three hours east of UTC. The third zone has summer time, which on 1 March has
    // not begun.
    for (const char *zone : {"UTC0", "<+03>-3", "EST5EDT,M3.2.0,M11.1.0"}) {
        ZoneGuard guard(zone);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.updated);
            Feed feed(atom(std::string("<updated>") + c.updated + "</updated>"));
            // errorDetails is shared by the whole program; clearing it first makes the null check
            // below speak for this call alone.
            clearError();
            EXPECT_EQ(c.moment, getFeedLastUpdatedTime(feed.doc.get(), feed.context.get()));
            EXPECT_EQ(nullptr, errorDetails.text);
        }
    }
}

TEST(FeedLastUpdatedTime, OnAUtcReaderAZeroOffsetGivesWhatMktimeGives)
{
    // mktime reads the fields as local time, so only a reader on UTC gets the same number from it
    // as from a +00:00 timestamp.
    ZoneGuard guard("UTC0");
    struct tm fields = {};
    // tm_year counts from 1900 and tm_mon from 0, so 2 is March.
    fields.tm_year = 2024 - 1900;
    fields.tm_mon = 2;
    fields.tm_mday = 1;
    fields.tm_hour = 10;
    Feed feed(atom("<updated>2024-03-01T10:00:00+00:00</updated>"));
    EXPECT_EQ(mktime(&fields), getFeedLastUpdatedTime(feed.doc.get(), feed.context.get()));
}

TEST(FeedLastUpdatedTime, AnUnusableTimeIsAWarningAndZero)
{
    struct Case {
        std::string feed;
        std::string message;
    };
    // An entry's own time does not stand in for the feed's. The messages quote the string after
    // mungLastUpdatedString: the one with a space for the T has 25 characters and shows "+0000",
    // while the one with milliseconds has 29 and keeps its colon.
    const std::vector<Case> cases = {
        {atom("<title>no time</title>"), "Error: feed has no last updated time"},
        {atom("<updated></updated>"), "Error: feed has no last updated time"},
        {atom("<entry><updated>2024-03-01T10:00:00+00:00</updated></entry>"), "Error: feed has no last updated time"},
        {atom("<updated>2024-03-01T10:00:00.123+00:00</updated>"),
         "Unable to parse last updated string '2024-03-01T10:00:00.123+00:00'"},
        {atom("<updated>2024-03-01 10:00:00+00:00</updated>"),
         "Unable to parse last updated string '2024-03-01 10:00:00+0000'"},
        {atom("<updated>2024-03-01T10:00:00</updated>"), "Unable to parse last updated string '2024-03-01T10:00:00'"},
        {atom("<updated>yesterday</updated>"), "Unable to parse last updated string 'yesterday'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.feed);
        Feed feed(c.feed);
        clearError();
        EXPECT_EQ(0, getFeedLastUpdatedTime(feed.doc.get(), feed.context.get()));
        EXPECT_EQ(ERROR_WARNING, errorDetails.level);
        // A missing text is compared as "", since a std::string can't be compared with a null
        // pointer.
        EXPECT_EQ(c.message, errorDetails.text ? errorDetails.text : "");
    }
    clearError();
}

TEST(FeedByNewestURI, TakesTheFirstLinkOfTheEntryTitledExactlyByNewest)
{
    Feed root(readFile(feedsDir + "/root.xml"));
    XmlText href = getFeedByNewestURI(root.doc.get(), root.context.get());
    EXPECT_STREQ("/opds/navcatalog/4f6e6577657374", asChars(href.get()));

    // The title must match in case too, so the earlier "by newest" entry is passed over. The href
    // comes back with its entity decoded, &amp;amp; as a plain ampersand, ready to be used as a
    // URL.
    Feed later(atom("<entry><title>by newest</title><link href=\"/wrong\"/></entry>"
                    "<entry><title>By Newest</title><link href=\"/right?x=1&amp;y=2\"/><link href=\"/second\"/></entry>"));
    href = getFeedByNewestURI(later.doc.get(), later.context.get());
    EXPECT_STREQ("/right?x=1&y=2", asChars(href.get()));
}

TEST(FeedByNewestURI, ACalibreInAnyLanguageIsFoundByItsNewestFirstPath)
{
    // Root feeds of calibre-server 6.13 started with CALIBRE_OVERRIDE_LANG:
    // the entries' titles are translated ("Von Neue", "Par Le plus récent",
    // "> 最新順"), the path of the newest-first list is not.
    for (const char *language : {"de", "fr", "ja"}) {
        SCOPED_TRACE(language);
        Feed root(readFile(feedsDir + "/root-" + language + ".xml"));
        XmlText href = getFeedByNewestURI(root.doc.get(), root.context.get());
        // The query stays on the result, so later requests keep to the same library.
        EXPECT_STREQ("/opds/navcatalog/4f6e6577657374?library_id=library", asChars(href.get()));
    }
}

TEST(FeedByNewestURI, TheTitleFirstThenTheFirstLinkWhosePathEndsInTheNewestFirstList)
{
    struct Case {
        const char *name;
        std::string entries;
        const char *href;  // null: none
    };
    auto entry = [](const std::string &title, const std::string &links) {
        return "<entry><title>" + title + "</title>" + links + "</entry>";
    };
    auto link = [](const std::string &href) { return "<link href=\"" + href + "\"/>"; };
    const std::string newest = "/opds/navcatalog/4f6e6577657374";
    // The title is tried over the whole feed before any path is. A path counts only when it ends
    // right after the hex: a host or folder before it and a query or fragment behind it are fine,
    // but two more digits, a further folder or a match inside the query are not. Elements and
    // attributes of other namespaces are not links here.
    const std::vector<Case> cases = {
        {"the title wins over an earlier path", entry("Von Neue", link(newest)) + entry("By Newest", link("/titled")),
         "/titled"},
        {"a title without a link falls back to the path",
         entry("By Newest", "") + entry("Von Neue", link(newest + "?library_id=x")),
         "/opds/navcatalog/4f6e6577657374?library_id=x"},
        {"the first matching link of the entry",
         entry("Von Neue", link("/opds/navcatalog/4f7469746c65") + link(newest + "#top")),
         "/opds/navcatalog/4f6e6577657374#top"},
        {"the first of two entries", entry("A", link(newest + "?a")) + entry("B", link(newest + "?b")),
         "/opds/navcatalog/4f6e6577657374?a"},
        {"behind a proxy's path, absolute",
         entry("Von Neue", link("https://books.example.org/calibre" + newest + "?library_id=x")),
         "https://books.example.org/calibre/opds/navcatalog/4f6e6577657374?library_id=x"},
        {"a longer hex", entry("Von Neue", link(newest + "65")), nullptr},
        {"a folder below it", entry("Von Neue", link(newest + "/more")), nullptr},
        {"only in the query", entry("Von Neue", link("/opds?next=" + newest)), nullptr},
        {"a link of the feed, not of an entry", link(newest), nullptr},
        {"a link in another namespace", entry("Von Neue", "<o:link xmlns:o=\"urn:other\" href=\"" + newest + "\"/>"),
         nullptr},
        {"an href in another namespace", entry("Von Neue", "<link xmlns:o=\"urn:other\" o:href=\"" + newest + "\"/>"),
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed(atom(c.entries));
        // findFeedByNewestURI returns null when there is nothing to find, where getFeedByNewestURI
        // ends the process, so the cases without a result can be checked here without a child
        // process.
        XmlText href = findFeedByNewestURI(feed.context.get());
        EXPECT_EQ(std::string(c.href != nullptr ? c.href : "(none)"), href ? asChars(href.get()) : "(none)");
    }
}

TEST(FeedByNewestURIDeathTest, WithoutTheTitleOrThePathTheProcessEnds)
{
    // EXPECT_EXIT runs the call in a child process and matches this pattern against what the child
    // wrote to stderr, so the test program itself goes on.
    const std::string line = std::string(stampRegex) + "Couldn't find link to OPDS feed sorted by newest";
    // Stray spaces or another case make a different title, an entry without a link gives nothing
    // to return, and in the last feed title and link stand outside any entry. None of the hrefs
    // has the newest-first path, so the fallback finds nothing either.
    for (const char *entry :
         {"<entry><title> By Newest</title><link href=\"/a\"/></entry>",
          "<entry><title>By newest</title><link href=\"/a\"/></entry>",
          "<entry><title>By Newest </title><link href=\"/a\"/></entry>", "<entry><title>By Newest</title></entry>",
          "<title>By Newest</title><link href=\"/a\"/>"}) {
        SCOPED_TRACE(entry);
        Feed feed(atom(entry));
        EXPECT_EXIT(getFeedByNewestURI(feed.doc.get(), feed.context.get()), testing::ExitedWithCode(1), line);
    }
    // A German Calibre's root feed without its newest-first entry.
    Feed root(readFile(feedsDir + "/root-no-newest.xml"));
    EXPECT_EXIT(getFeedByNewestURI(root.doc.get(), root.context.get()), testing::ExitedWithCode(1), line);
}

// Random root feeds: wherever the query of the title finds a link, the walk
// finds the same text; where it finds none, the walk's link (if any) is one
// whose path ends in the newest-first list. A fixed seed, so a failure repeats.
TEST(FeedByNewestURI, AgreesWithTheQueryOfTheTitleOnGeneratedFeeds)
{
    // The query holds when any single text node equals the title. A comment in the middle splits
    // the text into "By " and "Newest", and neither matches; a comment in front or an element
    // behind leaves one whole node that does. The plain title is listed twice so that matches are
    // frequent.
    static const char *const titles[] = {"By Newest",     "By Newest",        "Von Neue",
                                         " By Newest",    "By <!---->Newest", "<![CDATA[By Newest]]>",
                                         "By Newest<x/>", "<!---->By Newest"};
    // Besides usable links there are some without an href, with an empty one, or in the other
    // namespace, and a further title that lands among an entry's links.
    static const char *const links[] = {"<link href=\"/n/1\"/>",
                                        "<link href=\"/opds/navcatalog/4f6e6577657374?x\"/>",
                                        "<link/>",
                                        "<link href=\"\"/>",
                                        "<o:link href=\"/o\"/>",
                                        "<link o:href=\"/o\" href=\"/p&amp;q\"/>",
                                        "<title>By Newest</title>"};
    // The C++ standard fixes the sequence of mt19937 but not that of its distributions, so plain
    // remainders keep the feeds the same with every library.
    std::mt19937 random(1717);
    for (int round = 0; round < 400; round++) {
        std::string entries;
        for (int e = static_cast<int>(random() % 5); e > 0; e--) {
            // About one entry in six is in the other namespace, where neither lookup may find its
            // title or links.
            bool other = random() % 6 == 0;
            entries += other ? "<o:entry>" : "<entry>";
            for (int part = static_cast<int>(random() % 4); part > 0; part--) {
                if (random() % 2 != 0)
                    entries += std::string("<title>") + titles[random() % 8] + "</title>";
                else
                    entries += links[random() % 7];
            }
            entries += other ? "</o:entry>" : "</entry>";
        }
        SCOPED_TRACE(entries);
        Feed feed("<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:o=\"urn:other\">" + entries + "</feed>");
        // On a feed that did not parse cleanly the two lookups would be compared over a broken
        // tree, so the test stops here.
        ASSERT_EQ(nullptr, feedFault());
        XmlText queried = XPathSingleResultStr("/_:feed/_:entry/_:title[text()='By Newest']/../_:link/@href",
                                               feed.context.get());
        XmlText walked = findFeedByNewestURI(feed.context.get());
        // The branch asks whether a node matched at all, because an entry titled By Newest with
        // href="" is a match whose text is empty. Then the walk must return that empty text too
        // and not go on to the path.
        if (XPathQuery("/_:feed/_:entry/_:title[text()='By Newest']/../_:link/@href", feed.context.get())) {
            EXPECT_EQ(std::string(queried ? asChars(queried.get()) : "(null)"),
                      walked ? asChars(walked.get()) : "(null)");
        } else if (walked) {
            // Only one of the generated hrefs has the newest-first path, so without a title match
            // it is the only text the walk may return.
            EXPECT_STREQ("/opds/navcatalog/4f6e6577657374?x", asChars(walked.get()));
        }
    }
}

TEST(RootFeed, IsReadOnlyWhenWellFormed)
{
    // The last-updated time of a whole feed; a feed cut short abandons the
    // cycle, whatever came before the cut.
    Feed root(readFile(feedsDir + "/root.xml"));
    clearError();
    EXPECT_EQ(readRootFeed("u", root.doc.get(), root.context.get()),
              getFeedLastUpdatedTime(root.doc.get(), root.context.get()));
    EXPECT_EQ(0, errorDetails.level);

    Feed cut(readFile(feedsDir + "/cut-short.xml"));
    std::string message = abandonMessage([&] { readRootFeed("u", cut.doc.get(), cut.context.get()); });
    // Position 0 means the message starts with this text. The number of the line that follows is
    // left open.
    EXPECT_EQ(0u, message.find("Error: feed 'u' is not well-formed (line ")) << message;
    clearError();

    // Without a "By Newest" entry the lookup itself says nothing.
    Feed none(atom("<entry><title>By Title</title><link href=\"/a\"/></entry>"));
    // The error recorded by the cut feed was cleared above, so the null text below shows that this
    // lookup recorded nothing.
    EXPECT_EQ(nullptr, findFeedByNewestURI(none.context.get()));
    EXPECT_EQ(nullptr, errorDetails.text);
}

TEST(RootFeed, UnderTheServersPathWithItsQuery)
{
    // "/opds" is added to the server's path unless the path already ends in it, a closing slash
    // does not double, and the query moves behind the result:
    // "/calibre/?library_id=Second_Library&x=1" becomes
    // "/calibre/opds?library_id=Second_Library&x=1". Text that is no URL gives plain "/opds".
    const std::pair<const char *, const char *> cases[] = {
        {"http://192.168.1.5:8080", "/opds"},
        {"http://192.168.1.5:8080/", "/opds"},
        {"https://books.example.org/calibre", "/calibre/opds"},
        {"https://books.example.org/calibre/", "/calibre/opds"},
        {"https://books.example.org/calibre/opds", "/calibre/opds"},
        {"https://books.example.org/opds", "/opds"},
        {"http://h:8080/?library_id=Books", "/opds?library_id=Books"},
        {"http://h/calibre/?library_id=Second_Library&x=1", "/calibre/opds?library_id=Second_Library&x=1"},
        {"not a url", "/opds"},
    };
    for (const auto &[url, root] : cases)
        EXPECT_EQ(rootFeedReference(url), root) << url;
}

TEST(SearchFeed, OneSegmentCalibreDecodesBackUnderTheServersPathWithItsQuery)
{
    // A space becomes "+", so a real plus has to be %2B. Slash, question mark and hash are escaped
    // because they would end the segment, begin the query or begin the fragment. Letters beyond
    // ASCII are escaped byte by byte in UTF-8, ü as %C3%BC. The server's own query follows the
    // search.
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"http://192.168.1.5:8080", "tags:\"=kobo\"", "/opds/search/tags:%22=kobo%22"},
        {"https://books.example.org/calibre/", "vl:\"Kobo\"", "/calibre/opds/search/vl:%22Kobo%22"},
        {"https://books.example.org/calibre/opds", "search:\"saved name\"",
         "/calibre/opds/search/search:%22saved+name%22"},
        {"http://h:8080/?library_id=Second_Library", "tags:\"=a+b\"",
         "/opds/search/tags:%22=a%2Bb%22?library_id=Second_Library"},
        {"http://h/calibre?library_id=B&x=1", "tags:\"=sci/fi\" or tags:#x",
         "/calibre/opds/search/tags:%22=sci%2Ffi%22+or+tags:%23x?library_id=B&x=1"},
        {"http://h", "rating:>80% ? x", "/opds/search/rating:%3E80%25+%3F+x"},
        {"http://h", "tags:\"=Bücher\"", "/opds/search/tags:%22=B%C3%BCcher%22"},
        {"http://h", "authors:O'Brien (a&b),c;d=e@f!$*~", "/opds/search/authors:O'Brien+(a&b),c;d=e@f!$*~"},
        {"http://h", "a\\b\tc", "/opds/search/a%5Cb%09c"},
    };
    for (const auto &[url, search, reference] : cases)
        EXPECT_EQ(searchFeedReference(url, search), reference) << url << " " << search;
}

TEST(SearchFeed, ResolvedAgainstTheServerKeepsTheEscapes)
{
    CText base = serverURL("http://h:8080/calibre/?library_id=B");
    ASSERT_TRUE(base);
    // The reference begins with a slash and so replaces the base's whole path, which is why it
    // carries "/calibre" itself. If resolving decoded %2F, the search would fall into two
    // segments.
    CText resolved = resolveURL(base.get(), searchFeedReference(base.get(), "tags:\"=a+b/c%\" #1").c_str());
    ASSERT_TRUE(resolved);
    EXPECT_STREQ(resolved.get(), "http://h:8080/calibre/opds/search/tags:%22=a%2Bb%2Fc%25%22+%231?library_id=B");
}

TEST(Offset, IsTheLastOffsetParameterAfterAQuestionMark)
{
    struct Case {
        const char *href;
        int offset;
    };
    // "offset=" counts anywhere after the question mark, even inside another parameter's value,
    // and the last one wins. Digits are read as decimal, so 007 is 7, and a number too large for
    // int stops at 2147483647.
    const Case cases[] = {
        {"/opds/navcatalog/4f6e6577657374?offset=30", 30},
        {"/opds/navcatalog/4f6e6577657374?offset=0", 0},
        {"/x?a=1&offset=90&b=2", 90},
        {"/x?offset=5&offset=7", 7},
        {"/x?q=offset=3", 3},
        {"/x?offset=007", 7},
        {"/x?offset=99999999999999", 2147483647},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.offset, getOffset(c.href)) << c.href;
}

// The regular expression that getOffset's scan stands for, as a reference.
std::optional<std::string> offsetByRegex(const std::string &href)
{
    regex_t pattern;
    // The greedy ".*" reaches for the last "offset=" that has a digit behind it:
    // "?offset=5offset=x" gives 5. A pattern that fails to compile and an href that doesn't match
    // both return nullopt.
    if (regcomp(&pattern, "\\?.*offset=([0-9]+)", REG_EXTENDED) != 0)
        return std::nullopt;
    regmatch_t match[2];
    std::optional<std::string> digits;
    // match[0] is the whole match and match[1] the digits in parentheses, which are copied out
    // before the pattern is freed.
    if (regexec(&pattern, href.c_str(), 2, match, 0) == 0)
        digits = href.substr(static_cast<size_t>(match[1].rm_so),
                             static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
    regfree(&pattern);
    return digits;
}

TEST(Offset, AgreesWithTheRegularExpressionOnGeneratedHrefs)
{
    // Short hrefs from the letters that matter cover every overlap of "?",
    // "offset=" and digits.
    const char letters[] = "?offset=07&x";
    std::mt19937 random(20261222);
    testing::internal::CaptureStderr();  // the reports of hrefs without an offset
    for (int n = 0; n < 20000; n++) {
        std::string href;
        size_t length = random() % 24;
        // One piece in three is the whole word "offset=", which single random letters would hardly
        // ever spell. length therefore counts pieces and not characters.
        for (size_t i = 0; i < length; i++)
            href += random() % 3 == 0 ? std::string("offset=") : std::string(1, letters[random() % 12]);
        std::optional<std::string> digits = offsetByRegex(href);
        clearError();
        // Where the expression finds nothing, getOffset must abandon the cycle, which shows as a
        // message that is not empty.
        if (!digits) {
            EXPECT_FALSE(abandonMessage([&] { getOffset(href.c_str()); }).empty()) << href;
            continue;
        }
        // Twelve digits always fit in a long long, so stoll can't throw for range, and the minimum
        // then applies the same ceiling as getOffset: 777777777777 becomes 2147483647.
        long expected = std::min<long long>(std::stoll(digits->substr(0, 12)), INT_MAX);
        EXPECT_EQ(getOffset(href.c_str()), expected) << href;
    }
    testing::internal::GetCapturedStderr();
    clearError();
}

TEST(Offset, AHugeHrefIsOneScan)
{
    // A regular expression takes hours over this; the scan a moment.
    std::string href = "/x" + std::string(1 << 20, '?') + "offset=12";
    EXPECT_EQ(getOffset(href.c_str()), 12);
}

TEST(Offset, WithoutOneTheCycleIsAbandoned)
{
    // In the first href the parameter is there but no question mark comes before it.
    for (const char *href : {"/opds/navcatalog/offset=30", "/x?offset=", "/x?offset=abc", "/x?page=2", ""}) {
        SCOPED_TRACE(href);
        EXPECT_EQ(std::string("Couldn't extract offset parameter from '") + href + "'",
                  abandonMessage([&] { getOffset(href); }));
    }
    clearError();
}

TEST(NumBooks, FromTheFirstPagesNextAndLastLinks)
{
    struct Case {
        const char *next;
        const char *last;
        int count;
    };
    // With a next link the count is the last page's offset plus the next page's offset plus one:
    // 90 + 30 + 1 = 121 and 9 + 30 + 1 = 40. A single page counts as 30. In the last case the sum
    // would overflow an int, so the count stays at the largest one.
    const Case cases[] = {
        {"/opds/n?offset=30", "/opds/n?offset=90", 121},
        {"/opds/n?offset=30", "/opds/n?offset=9", 40},
        {nullptr, "/opds/n?offset=0", 30},
        {"/opds/n?offset=30", "/opds/n?offset=2147483647", 2147483647},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next ? c.next : "no next");
        Feed feed(atom(links(c.next, c.last)));
        EXPECT_EQ(c.count, getNumBooks(feed.context.get()));
    }
}

TEST(NumBooks, WithoutALastLinkOrItsOffsetTheCycleIsAbandoned)
{
    const std::string noLast =
        "Unable to find link to last page of feed - unable to determine how many books in feed.";
    struct Case {
        const char *next;
        const char *last;
        std::string message;
    };
    // Both links are needed in full: a next link without an offset abandons the cycle even when
    // the last link is good. Without a last link the message is the same with or without a next
    // one.
    const std::vector<Case> cases = {
        {"/opds/n?offset=30", nullptr, noLast},
        {nullptr, nullptr, noLast},
        {"/opds/n?page=2", "/opds/n?offset=90", "Couldn't extract offset parameter from '/opds/n?page=2'"},
        {"/opds/n?offset=30", "/opds/n/last", "Couldn't extract offset parameter from '/opds/n/last'"},
    };
    for (const Case &c : cases) {
        Feed feed(atom(links(c.next, c.last)));
        EXPECT_EQ(c.message, abandonMessage([&] { getNumBooks(feed.context.get()); }));
    }
    clearError();
}

TEST(NextURL, IsResolvedOrNullOnTheLastPage)
{
    // getNextURL resolves against this global. The href begins with a slash, so it replaces the
    // base's path and "/calibre/" is absent from the expected URL.
    calibreBaseURL = "http://calibre.lan:8080/calibre/";
    Feed first(atom(links("/opds/navcatalog/4f6e6577657374?offset=30", "/opds/navcatalog/4f6e6577657374?offset=90")));
    CText next = getNextURL(first.context.get());
    EXPECT_STREQ("http://calibre.lan:8080/opds/navcatalog/4f6e6577657374?offset=30", next.get());

    Feed last(atom(links(nullptr, "/opds/navcatalog/4f6e6577657374?offset=90")));
    clearError();
    EXPECT_EQ(nullptr, getNextURL(last.context.get()));
    // Null without an error is how a caller tells the end of the paging from a failure.
    EXPECT_EQ(nullptr, errorDetails.text);
    // Reset so that no later test depends on this server.
    calibreBaseURL = nullptr;
}

}  // namespace

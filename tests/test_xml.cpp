// Feed documents: push parsing over the session, the "_" prefix, the two
// query forms, URL resolution, and feeds that try to hurt the reader.
#include <gtest/gtest.h>

#include <libxml/xpathInternals.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "curl.h"
#include "error.h"
#include "fixture_server.h"
#include "handles.h"
#include "session_support.h"
#include "support.h"
#include "xml.h"
#include "xmlhandles.h"

using namespace testsupport;

namespace {

// Built from a compile-time path, so the tests find their feeds from whatever directory they are
// run in.
const std::string feedsDir = std::string(TOMEWICK_TEST_SOURCE_DIR) + "/data/feeds";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at each position and the loop would not
// end.
std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Pushes `text` through the feed parser in blocks of `block` bytes, as a
// transfer would, and returns the document.
XmlDoc pushParse(const std::string &text, size_t block = 4096)
{
    FeedParser parser("test");
    // The last piece may be shorter: 10 bytes in blocks of 7 arrive as 7 and 3. Empty text makes
    // no parseChunk call at all, and finish() then works on a parser that was given nothing. A
    // block of 0 would never advance.
    for (size_t at = 0; at < text.size(); at += block) {
        std::string piece = text.substr(at, block);
        // Size and count are passed separately, as libcurl does with a write callback; their
        // product is the length of the piece.
        parseChunk(piece.data(), 1, piece.size(), &parser);
    }
    return parser.finish();
}

// A missing text becomes a visible word, so comparisons can treat it as an ordinary string and
// never read through null.
std::string text(const XmlText &t) { return t ? asChars(t.get()) : "(null)"; }

std::string dump(xmlDoc *doc)
{
    xmlChar *out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    // libxml2 allocates the buffer and leaves it to the caller; the owner frees it after the
    // string has been copied.
    XmlText owned(out);
    return std::string(asChars(out), static_cast<size_t>(size));
}

// Documents parsed in memory: queries and the parser's own guards.
class FeedDocument : public ::testing::Test {
protected:
    void load(const std::string &xml)
    {
        doc_ = pushParse(xml);
        context_ = getXPathContext(doc_.get());
    }
    void TearDown() override
    {
        // The XPath context points into the document, so it goes first.
        context_.reset();
        doc_.reset();
        // Faults and reports are kept outside the fixture and would otherwise be seen by the next
        // test.
        clearError();
    }
    XmlDoc doc_;
    XPathContext context_;
};

TEST_F(FeedDocument, TheUnderscoreStandsForTheDefaultNamespace)
{
    load(readFile(feedsDir + "/root.xml"));
    EXPECT_EQ("2024-03-01T10:00:00+00:00", text(XPathSingleResultStr("/_:feed/_:updated/text()", context_.get())));
    // Unprefixed names are in no namespace, so they select nothing.
    EXPECT_EQ(nullptr, XPathQuery("/feed/updated", context_.get()));
    XPathObject entries = XPathQuery("/_:feed/_:entry", context_.get());
    ASSERT_TRUE(entries);
    // An empty selection comes back as a null object, so past the assertion above there is a node
    // set to count.
    EXPECT_EQ(2, entries->nodesetval->nodeNr);
}

TEST_F(FeedDocument, TheFirstSelectedNodeInDocumentOrderGivesTheText)
{
    load(R"(<feed xmlns="http://www.w3.org/2005/Atom">)"
         R"(<link rel="next" href="/get?a=1&amp;b=&#233;&#x41;"/><link rel="next" href="/second"/>)"
         R"(<title>Fish &amp; <![CDATA[<Chips>]]> &#8364;</title></feed>)");
    // The literal is split because A is a hex digit and would be taken into the \xa9 escape.
    // &#233; becomes the two UTF-8 bytes c3 a9 and &#x41; the letter A; the second link is
    // ignored.
    EXPECT_EQ("/get?a=1&b=\xc3\xa9" "A", text(XPathSingleResultStr("/_:feed/_:link/@href", context_.get())));
    // The title holds a text node, a CDATA node and another text node. The query's first node is
    // only "Fish & ", so the result shows that the siblings after it are joined on.
    EXPECT_EQ("Fish & <Chips> \xe2\x82\xac", text(XPathSingleResultStr("/_:feed/_:title/text()", context_.get())));
}

TEST_F(FeedDocument, NothingSelectedIsNullWithoutAReport)
{
    load(readFile(feedsDir + "/root.xml"));
    // Wipes the error state so that the two checks at the end speak only for the queries in
    // between.
    clearError();
    EXPECT_EQ(nullptr, XPathQuery("/_:feed/_:nothing", context_.get()));
    EXPECT_EQ(nullptr, XPathSingleResultStr("/_:feed/_:link[@rel='next']/@href", context_.get()));
    // An empty element yields no text either.
    EXPECT_EQ(nullptr, errorDetails.text);
    EXPECT_EQ(0, errorDetails.level);
}

TEST_F(FeedDocument, AResultThatIsNotANodeSetGivesNoText)
{
    load(readFile(feedsDir + "/root.xml"));
    // count() gives a number: the object exists, but it has no nodes from which text could be
    // taken.
    XPathObject count = XPathQuery("count(/_:feed/_:entry)", context_.get());
    ASSERT_TRUE(count);
    EXPECT_EQ(XPATH_NUMBER, count->type);
    EXPECT_EQ(nullptr, XPathSingleResultStr("count(/_:feed/_:entry)", context_.get()));
    // This one is a node set, but of namespace nodes. libxml2 stores those as xmlNs structures,
    // which must not be read as xmlNode.
    EXPECT_EQ(nullptr, XPathSingleResultStr("/_:feed/namespace::*", context_.get()));
}

TEST_F(FeedDocument, AnExpressionThatCannotBeEvaluatedAbandonsTheCycle)
{
    load(readFile(feedsDir + "/root.xml"));
    // The first has an unclosed predicate and the second uses a prefix that is not registered.
    // Unlike a query that selects nothing, which returns null quietly, these abandon the cycle
    // with a message that quotes the expression.
    for (const char *expression : {"/_:feed[", "/x:feed/x:updated", "///", ""}) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(std::string("XPathExpression '") + expression + "' returned NULL",
                  abandonMessage([&] { XPathQuery(expression, context_.get()); }));
        EXPECT_EQ(std::string("XPathExpression '") + expression + "' returned NULL",
                  abandonMessage([&] { XPathSingleResultStr(expression, context_.get()); }));
    }
}

TEST_F(FeedDocument, BlockBoundariesDoNotChangeTheDocument)
{
    std::string xml = readFile(feedsDir + "/root.xml");
    // Parsed in a single block as the reference. The temporary document lives until the end of the
    // full expression, so dump() still reads a live tree.
    std::string whole = dump(pushParse(xml, xml.size()).get());
    // Blocks of one byte split each tag, entity and multi-byte character, so the parser has to
    // carry its state across calls.
    for (size_t block : {1, 7, 100}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(whole, dump(pushParse(xml, block).get()));
    }
}

TEST(NodeText, JoinsTheTextAndCdataNodesAsLibxml2Does)
{
    struct Case {
        const char *content;  // of <t> in a feed
        const char *text;     // null: none
    };
    // Only direct children count: in the fourth case "inner" belongs to <e> and is left out, while
    // the text on both sides of it is joined to "xyz". Content with no text or CDATA node of its
    // own gives null.
    const Case cases[] = {
        {"plain", "plain"},
        {"By <!-- a comment -->Newest", "By Newest"},
        {"a<![CDATA[<b>]]>c", "a<b>c"},
        {"x<?pi y?>y<e>inner</e>z", "xyz"},
        {"Tom &amp; Jerry &#233;<!---->!", "Tom & Jerry \xc3\xa9!"},
        {"<e>only below</e>", nullptr},
        {"<!-- only a comment -->", nullptr},
        {"", nullptr},
        {"<![CDATA[]]>", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        XmlDoc doc = pushParse(std::string("<feed xmlns=\"http://www.w3.org/2005/Atom\"><t>") + c.content +
                               "</t></feed>");
        ASSERT_EQ(nullptr, feedFault());
        // No white space stands between <feed> and <t>, so the root's first child is <t> itself.
        xmlNode *t = xmlDocGetRootElement(doc.get())->children;
        XmlText joined = nodeListText(doc.get(), t->children);
        EXPECT_EQ(c.text != nullptr ? c.text : "(null)", text(joined));
        // The library's own join serves as a second reference, so the table cannot drift from
        // libxml2's behaviour. The last argument asks for entity references to be replaced by
        // their text.
        XmlText reference(xmlNodeListGetString(doc.get(), t->children, 1));
        EXPECT_EQ(text(reference), text(joined));
    }
}

TEST(NodeText, ATitleSplitIntoManyNodesReadsWhole)
{
    // Each comment ends a text node: 20,000 nodes of one title.
    std::string title, expected;
    // The expected text is 40,000 bytes. A join that copied everything gathered so far at each
    // node would move about 400 MB for it.
    for (int i = 0; i < 20000; i++) {
        title += "ab<!---->";
        expected += "ab";
    }
    XmlDoc doc = pushParse("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>" + title +
                           "</title><link href=\"/a&amp;b\"/></feed>");
    XPathContext context = getXPathContext(doc.get());
    EXPECT_EQ(expected, text(XPathSingleResultStr("/_:feed/_:title/text()", context.get())));
    // An attribute's value is read through its child text nodes as well, here with the reference
    // decoded.
    EXPECT_EQ("/a&b", text(XPathSingleResultStr("/_:feed/_:link/@href", context.get())));
}

TEST(DefaultNamespace, IsTheRootElementsWhateverComesBeforeIt)
{
    // Some servers and proxies put a stylesheet line or a DOCTYPE before the feed.
    struct Case {
        const char *name;
        std::string prolog;
    };
    const std::vector<Case> cases = {
        {"comment", "<!-- generated -->"},
        {"processing instruction", "<?xml-stylesheet type=\"text/xsl\" href=\"/opds.xsl\"?>"},
        {"DOCTYPE", "<!DOCTYPE feed>"},
        {"all three", "<!DOCTYPE feed>\n<!-- generated -->\n<?xml-stylesheet href=\"a.xsl\"?>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // In libxml2 comments, processing instructions and the DOCTYPE are children of the
        // document, ahead of the root. Taking the document's first child for the root element
        // would fail in each of these cases.
        XmlDoc doc = pushParse("<?xml version=\"1.0\"?>\n" + c.prolog +
                               "<feed xmlns=\"http://www.w3.org/2005/Atom\"><id>after</id></feed>");
        // A DOCTYPE that declares no entities is not a fault in itself.
        EXPECT_EQ(nullptr, feedFault());
        XPathContext context = getXPathContext(doc.get());
        EXPECT_EQ("after", text(XPathSingleResultStr("/_:feed/_:id/text()", context.get())));
    }
}

TEST(DefaultNamespace, WithoutOneOnTheRootElementTheFeedIsRefused)
{
    struct Case {
        const char *name;
        std::string xml;
    };
    // A namespace bound to a prefix does not count, nor does a default one declared on a child.
    // The HTML page is well formed, but its root has no namespace, so it is refused like the
    // bodies that are not XML.
    const std::vector<Case> cases = {
        {"prefixed root", "<a:feed xmlns:a=\"http://www.w3.org/2005/Atom\"/>"},
        {"no namespace", "<feed/>"},
        {"a default namespace only below the root",
         "<!-- x --><feed><entry xmlns=\"http://www.w3.org/2005/Atom\"/></feed>"},
        {"empty body", ""},
        {"comment alone", "<!-- nothing else -->"},
        {"plain text", "Internal Server Error"},
        {"HTML page", "<html><head><title>Oops</title></head><body>x</body></html>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XmlDoc doc = pushParse(c.xml);
        // Parsing does not abandon on bad input; the refusal comes when the context is made.
        EXPECT_EQ("Error: Couldn't find a default namespace", abandonMessage([&] { getXPathContext(doc.get()); }));
    }
    // A null document gives the same message as one without the namespace.
    EXPECT_EQ("Error: Couldn't find a default namespace", abandonMessage([] { getDefaultNs(nullptr); }));
    clearError();
}

// The parser's guards: a DOCTYPE's entity declarations are dropped, so a
// reference to one stops the parser (a fault) and nothing is expanded.
TEST(HostileFeed, BillionLaughsExpandsNothing)
{
    XmlDoc doc = pushParse(readFile(feedsDir + "/billion-laughs.xml"));
    // The parser stops at the fault but still hands over the tree built up to there, which is why
    // the id can be queried below.
    ASSERT_TRUE(doc);
    EXPECT_NE(nullptr, feedFault());
    EXPECT_EQ(nullptr, xmlGetDocEntity(doc.get(), asXml("lol9")));
    XPathContext context = getXPathContext(doc.get());
    EXPECT_EQ("laughs", text(XPathSingleResultStr("/_:feed/_:id/text()", context.get())));
    XmlText title = XPathSingleResultStr("/_:feed/_:title/text()", context.get());
    // The title may be missing or cut off. Both pass, as a null counts as length 0, while expanded
    // entities would go far beyond 64 bytes.
    EXPECT_LT(title ? strlen(asChars(title.get())) : 0u, 64u);
}

TEST(HostileFeed, ManyReferencesToOneLargeEntityExpandNothing)
{
    // libxml2 lets this one through its own loop check: the text join after
    // "x" would expand 100 kB 200 times (kept small so a regression fails
    // rather than hangs).
    std::string entity(100000, 'A');
    // The leading "x" opens a text node, so the references follow existing text. Fully expanded,
    // the title would come to 200 times 100,000 bytes, about 20 MB.
    std::string references = "x";
    for (int i = 0; i < 200; ++i)
        references += "&big;";
    XmlDoc doc = pushParse("<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY big \"" + entity +
                           "\">]><feed xmlns=\"http://www.w3.org/2005/Atom\"><id>quadratic</id><title>" + references +
                           "</title></feed>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(nullptr, xmlGetDocEntity(doc.get(), asXml("big")));
    XPathContext context = getXPathContext(doc.get());
    EXPECT_EQ("quadratic", text(XPathSingleResultStr("/_:feed/_:id/text()", context.get())));
    XmlText title = XPathSingleResultStr("/_:feed/_:title/text()", context.get());
    // The bound is the length of one entity, so even a single expansion fails the test.
    EXPECT_LT(title ? strlen(asChars(title.get())) : 0u, entity.size());
}

TEST(HostileFeed, AHugeTextNodeStopsTheParserAtLibxmlsLimit)
{
    // 12 MiB is 12,582,912 bytes, above the 10,000,000 that libxml2 allows a text node by default.
    // The id in front and the entry behind show where parsing stopped.
    std::string xml = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><id>huge</id><title>" +
                      std::string(12 * 1024 * 1024, 'x') + "</title><entry><title>after</title></entry></feed>";
    XmlDoc doc = pushParse(xml, 16384);
    ASSERT_TRUE(doc);
    XPathContext context = getXPathContext(doc.get());
    EXPECT_EQ("huge", text(XPathSingleResultStr("/_:feed/_:id/text()", context.get())));
    // The entry follows the oversized title, so it must be absent from the tree.
    EXPECT_EQ(nullptr, XPathQuery("/_:feed/_:entry", context.get()));
    XmlText title = XPathSingleResultStr("/_:feed/_:title/text()", context.get());
    EXPECT_LE(title ? strlen(asChars(title.get())) : 0u, 10u * 1000 * 1000);
}

TEST(ResolveURL, AgainstTheConfiguredServer)
{
    struct Case {
        const char *base;
        const char *reference;
        const char *resolved;
    };
    // With the base path /calibre/opds, a leading slash replaces the whole path, a relative name
    // replaces only the last segment, a bare query keeps the path, and an absolute URL ignores the
    // base.
    const Case cases[] = {
        {"http://calibre.lan:8080/calibre/opds", "/opds", "http://calibre.lan:8080/opds"},
        {"http://calibre.lan:8080", "/opds", "http://calibre.lan:8080/opds"},
        {"https://calibre.lan/", "/opds/navcatalog/4f6e6577657374?offset=30",
         "https://calibre.lan/opds/navcatalog/4f6e6577657374?offset=30"},
        {"http://calibre.lan:8080/calibre/opds", "navcatalog/abc", "http://calibre.lan:8080/calibre/navcatalog/abc"},
        {"http://calibre.lan:8080/calibre/opds", "?offset=30", "http://calibre.lan:8080/calibre/opds?offset=30"},
        {"http://calibre.lan:8080/calibre/opds", "https://elsewhere.example/get/epub/1",
         "https://elsewhere.example/get/epub/1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        // A global that URL() reads on each call. It only borrows the pointer, so it is set back
        // to null at the end of the test.
        calibreBaseURL = c.base;
        CText resolved = URL(c.reference);
        ASSERT_TRUE(resolved);
        EXPECT_STREQ(c.resolved, resolved.get());
    }
    calibreBaseURL = "http://calibre.lan/";
    // A feed without a link gives a null reference; that yields null and not a report, even with a
    // base set.
    EXPECT_EQ(nullptr, URL(nullptr));
    calibreBaseURL = nullptr;
}

// Feeds fetched from the fixture server.
class FetchFeed : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // A skip inside the base SetUp returns only from that function, so it has to be checked
        // for here before going on.
        if (IsSkipped())
            return;
        calibreBaseURL = config.url;
    }
    void TearDown() override
    {
        SessionTest::TearDown();
        calibreBaseURL = nullptr;
    }

    // Fetches `target`, expecting a level-1 report; returns its message and
    // checks that nothing was stored through contextOut.
    std::string failure(const std::string &target)
    {
        // A small valid feed supplies a context that is not null. Comparing the pointer afterwards
        // shows both a context stored by the failed fetch and one that was cleared.
        XmlDoc sentinelDoc = pushParse("<feed xmlns=\"http://www.w3.org/2005/Atom\"/>");
        XPathContext context = getXPathContext(sentinelDoc.get());
        xmlXPathContext *before = context.get();
        std::string url = server_->url(target);
        std::string message = abandonMessage([&] { parseXML(url.c_str(), &context); });
        EXPECT_EQ(before, context.get());
        return message;
    }
};

TEST_F(FetchFeed, ARootFeedArrivesReadyForQueries)
{
    std::filesystem::copy_file(feedsDir + "/root.xml", served_ + "/root.xml");
    // The body is sent 512 bytes at a time, so the feed reaches the parser in pieces while the
    // transfer is still running.
    server_->serve({{.target = "/opds", .bodyFile = "root.xml", .dripBytes = 512, .dripInterval = 0.001}});
    CText url = URL("/opds");
    XPathContext context;
    XmlDoc doc = parseXML(url.get(), &context);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(context);
    EXPECT_EQ("By Newest", text(XPathSingleResultStr("/_:feed/_:entry/_:title/text()", context.get())));
    EXPECT_EQ("2024-03-01T10:00:00+00:00", text(XPathSingleResultStr("/_:feed/_:updated/text()", context.get())));
}

TEST_F(FetchFeed, FailuresOfTheFetchHandNothingOut)
{
    // No route is set up for this target, so the server answers 404.
    std::string unknown = server_->url("/unknown");
    server_->serve({
        {.target = "/empty", .body = ""},
        {.target = "/html", .body = "<!DOCTYPE html><html><body>Calibre is starting</body></html>"},
        {.target = "/garbage", .body = "\x01\x02 not xml at all"},
        {.target = "/forbidden", .status = 403, .body = "<feed xmlns=\"http://www.w3.org/2005/Atom\"/>"},
        {.target = "/cut", .body = readFile(feedsDir + "/root.xml"), .cutAfter = 300},
    });
    const std::string noNamespace = "Error: Couldn't find a default namespace";
    // These three transfers succeed and fail only as documents. The two after them fail on the
    // HTTP status, although the body sent with the 403 is a valid feed.
    EXPECT_EQ(noNamespace, failure("/empty"));
    EXPECT_EQ(noNamespace, failure("/html"));
    EXPECT_EQ(noNamespace, failure("/garbage"));
    EXPECT_EQ("Error getting '" + unknown + "': Server returned HTTP status 404", failure("/unknown"));
    EXPECT_EQ("Error getting '" + server_->url("/forbidden") + "': Server returned HTTP status 403",
              failure("/forbidden"));
    // Position 0 means the message starts with this text; what follows it is not compared. The
    // streamed call fetches again only when the check fails.
    EXPECT_EQ(0u, failure("/cut").find("transfer closed with ")) << failure("/cut");
}

TEST_F(FetchFeed, AFeedCutShortButServedWholeKeepsWhatCameBeforeTheCut)
{
    // The HTTP body is complete and only the XML in it breaks off, so there is no transfer error
    // and the entries parsed before the break remain usable.
    server_->serve({{.target = "/page", .body = readFile(feedsDir + "/cut-short.xml")}});
    XPathContext context;
    XmlDoc doc = parseXML(server_->url("/page").c_str(), &context);
    XPathObject entries = XPathQuery("/_:feed/_:entry", context.get());
    ASSERT_TRUE(entries);
    EXPECT_EQ(2, entries->nodesetval->nodeNr);
    EXPECT_EQ("Second Book", text(XPathSingleResultStr("/_:feed/_:entry[2]/_:title/text()", context.get())));
    EXPECT_EQ("urn:uuid:0b5cd0a4-5f1d-4c3b-9e59-2a5f7f3b9c01",
              text(XPathSingleResultStr("/_:feed/_:entry[1]/_:id/text()", context.get())));
}

TEST_F(FetchFeed, BytesParseAsTheirTransferDoes)
{
    // The same document and the same fault from the bytes as from the transfer.
    std::vector<std::string> files = {"root.xml", "cut-short.xml", "billion-laughs.xml"};
    std::vector<FixtureRoute> routes;
    // Small drips give the fetched copy many chunk boundaries, while parseFeed below gets the same
    // bytes in one call.
    for (const std::string &file : files)
        routes.push_back({.target = "/" + file, .body = readFile(feedsDir + "/" + file), .dripBytes = 100, .dripInterval = 0.001});
    server_->serve(routes);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        std::string url = server_->url("/" + file);
        std::string bytes = readFile(feedsDir + "/" + file);
        XPathContext fetchedContext, parsedContext;
        std::string fetched, parsed, fetchedFault, parsedFault;
        clearError();
        try {
            XmlDoc doc = parseXML(url.c_str(), &fetchedContext);
            // The context is declared outside the try block and would outlive the document, so it
            // is dropped while the document still exists.
            fetchedContext.reset();
            fetched = dump(doc.get());
        } catch (const ErrorJump &) {
            // An abandoned parse leaves its message in place of a tree, so the comparison also
            // covers both ways failing alike.
            fetched = errorDetails.text;
        }
        // Copied at once, because the second parse replaces the recorded fault.
        fetchedFault = feedFault() != nullptr ? feedFault() : "";
        try {
            XmlDoc doc = parseFeed(bytes.data(), bytes.size(), url.c_str(), &parsedContext);
            parsedContext.reset();
            parsed = dump(doc.get());
        } catch (const ErrorJump &) {
            parsed = errorDetails.text;
        }
        parsedFault = feedFault() != nullptr ? feedFault() : "";
        clearError();
        EXPECT_EQ(fetched, parsed);
        EXPECT_EQ(fetchedFault, parsedFault);
        // Guards against two empty results agreeing: root.xml must parse without a fault and the
        // other two must each record one.
        EXPECT_EQ(file == "root.xml", parsedFault.empty()) << parsedFault;
    }
}

TEST_F(FetchFeed, AHugeTextNodeIsNoCrash)
{
    // Written to disk and served by name, so the 12 MiB body does not have to sit in the route
    // table.
    writeFile(served_ + "/huge.xml", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><id>huge</id><title>" +
                                         std::string(12 * 1024 * 1024, 'x') + "</title></feed>");
    server_->serve({{.target = "/huge", .bodyFile = "huge.xml"}});
    XPathContext context;
    XmlDoc doc = parseXML(server_->url("/huge").c_str(), &context);
    EXPECT_EQ("huge", text(XPathSingleResultStr("/_:feed/_:id/text()", context.get())));
}

TEST_F(FetchFeed, AnExternalEntityReadsNoFileAndFetchesNothing)
{
    std::string secret = dir_.file("secret.txt");
    writeFile(secret, "TOP-SECRET");
    std::string base = server_->url("");
    // The feed's placeholders get the running server's address and the path of a real, readable
    // file, so an entity that was followed would bring in recognisable text.
    std::string xxe = replaceAll(replaceAll(readFile(feedsDir + "/xxe.xml"), "@BASE@", base), "@SECRET@", secret);
    // The DTD and the leak target are really served. A request for either would succeed and appear
    // in the list of targets.
    server_->serve({
        {.target = "/xxe", .body = xxe},
        {.target = "/evil.dtd", .body = "<!ENTITY file SYSTEM \"file://" + secret + "\">"},
        {.target = "/leak", .body = "leaked"},
    });

    EXPECT_EQ("Error: Couldn't find a default namespace", failure("/xxe"));

    // The refused fetch hands out no document, so the same text is parsed again from memory to
    // look inside the tree.
    XmlDoc doc = pushParse(xxe);
    ASSERT_TRUE(doc);
    std::string tree = dump(doc.get());
    EXPECT_EQ(std::string::npos, tree.find("TOP-SECRET"));
    EXPECT_EQ(std::string::npos, tree.find("leaked"));
    EXPECT_EQ(nullptr, xmlGetDocEntity(doc.get(), asXml("file")));
    // Checked last, so it covers the fetch and the parse from memory: the feed itself is the sole
    // request.
    EXPECT_EQ(std::vector<std::string>{"/xxe"}, server_->targets());
}

TEST_F(FetchFeed, AProtectedFeedIsFetchedWithTheConfiguredCredentials)
{
    signIn("reader", "secret");
    server_->serve({{.target = "/opds", .body = readFile(feedsDir + "/root.xml")}}, {"digest", "reader", "secret"});
    XPathContext context;
    XmlDoc doc = parseXML(server_->url("/opds").c_str(), &context);
    EXPECT_EQ("calibre-all", text(XPathSingleResultStr("/_:feed/_:id/text()", context.get())));
    // Digest needs a challenge from the server before credentials can be sent, so the request that
    // carries them is the last one.
    EXPECT_EQ("Digest", server_->requests().back().auth);
}

}  // namespace

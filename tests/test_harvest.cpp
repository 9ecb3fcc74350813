/*
 * Checks the harvest of books from Atom feeds at three levels. First the tree walk is compared
 * with a union XPath query on the same parsed document, and the books from both are compared as
 * text, over fixtures, hand-made bodies and generated ones. Then single pages held in memory check
 * how nodes are grouped into books and how fields are read. Last, a fixture server hands out
 * linked pages, and the tests look at the resulting list, the pages requested and how the walk
 * ended. Failures inside the harvest surface as a thrown ErrorJump, which the comparison turns
 * into text and the server tests expect directly.
 */
#include "harvest.h"

#include "books_support.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;


// What a selection gave: the nodes in order, or the report that abandoned it.
struct Selection {
    // These point into the parsed document, so a Selection may be read only while the XmlDoc it
    // came from is alive.
    std::vector<xmlNode *> nodes;
    std::string failure;
};

// Runs one selection with the shared error state cleared on both sides, so that a report from an
// earlier run cannot be taken for this one's. If select throws, the assignment to nodes never
// happens and the list stays empty.
Selection selectBy(const std::function<std::vector<xmlNode *>()> &select)
{
    Selection out;
    clearError();
    try {
        out.nodes = select();
    } catch (const ErrorJump &) {
        // The text is copied before clearError resets the shared state. A report without text gets
        // a placeholder, because an empty failure string stands for a selection that returned
        // normally.
        out.failure = errorDetails.text != nullptr ? errorDetails.text : "(no text)";
    }
    clearError();
    return out;
}

// The books as text, every field, for comparing two harvests.
std::string describe(const BookList &list)
{
    std::string out;
    for (int i = 0; i < list.count; i++) {
        const Book &book = list.books[i];
        out += "[" + text(book.title) + "|" + text(book.author) + "|" + uuidOf(book) + "|" +
               std::to_string(book.onDevice);
        // Links are written in list order, so two harvests that hold the same links in a different
        // order do not compare equal.
        for (unsigned l = 0; l < book.linkCount; l++)
            out += "|" + text(book.links[l].type) + " " + text(book.links[l].href);
        out += "]\n";
    }
    return out;
}

// The books as the union query and the grouping by parent element give them:
// the harvest before the walk, kept as the reference.
std::string harvestByQuery(xmlDoc *doc)
{
    XPathContext context = getXPathContext(doc);
    XPathObject result = XPathQuery(entryQuery, context.get());
    std::vector<std::vector<xmlNode *>> books;
    // The parent of the first node in the current book. It is the yardstick for deciding whether a
    // later node still belongs to that book.
    xmlNode *parent = nullptr;
    for (int i = 0; result && i < result->nodesetval->nodeNr; i++) {
        xmlNode *node = result->nodesetval->nodeTab[i];
        // A book starts at the first node, and again where a node's parent is a different element
        // with the same name as the yardstick. With a title directly in an entry as first node, an
        // author's name has parent "author", which differs from "entry", so it joins the book; the
        // next entry's title has another parent called "entry" and opens a new one.
        if (parent == nullptr)
            books.emplace_back();
        else if (node->parent != parent && xmlStrEqual(node->parent->name, parent->name))
            books.emplace_back();
        // The yardstick moves only when a book has just been opened and is still empty. Moving it
        // for every node would make an author element the yardstick halfway through an entry.
        if (parent == nullptr || books.back().empty())
            parent = node->parent;
        books.back().push_back(node);
    }
    std::string out;
    for (const auto &nodes : books) {
        XmlText title, author;
        uuid_t uuid = {0};
        int onDevice = 0;
        std::string links;
        // Within a book a later title, name or id value replaces the earlier one, while links add
        // up in document order.
        for (xmlNode *node : nodes) {
            XmlText value(xmlNodeListGetString(doc, node->children, 1));
            std::string name = asChars(node->name);
            if (name == "title") {
                title = std::move(value);
            } else if (name == "name") {
                author = std::move(value);
            } else if (name == "id") {
                // Parsing goes to a temporary, so an id that fails to parse leaves the book's uuid
                // as it was, zero unless an earlier id succeeded.
                uuid_t parsed;
                // Nine characters are skipped, the length of "urn:uuid:". The length test comes
                // first because a shorter value such as "urn:" would otherwise be read past its
                // end.
                if (value && xmlStrlen(value.get()) >= 9 && uuid_parse(asChars(value.get()) + 9, parsed) == 0)
                    uuid_copy(uuid, parsed);
                // The lookup follows any id element, even one that did not parse, so a bad id
                // looks up whatever uuid holds at that point. A book without an id element never
                // gets here and keeps 0.
                onDevice = uuidIsOnDevice(uuid);
            } else {
                XmlText type(xmlGetProp(node, asXml("type"))), href(xmlGetProp(node, asXml("href")));
                links += "|" + text(type.get()) + " " + text(href.get());
            }
        }
        // The text form of a UUID has 36 characters, and one more byte holds the terminator.
        char uuidText[37];
        uuid_unparse_lower(uuid, uuidText);
        out += "[" + text(title.get()) + "|" + text(author.get()) + "|" + uuidText + "|" + std::to_string(onDevice) +
               links + "]\n";
    }
    return out;
}

// The walk against the union query on one document: the same nodes in the
// same order, the same failure, and the same books, whether harvested from
// the whole tree or entry by entry while the page arrives in small blocks.
void expectSameSelection(const std::string &xml, size_t *selected = nullptr)
{
    FeedParser parser("page.xml");
    parser.push(xml.data(), xml.size());
    XmlDoc doc = parser.finish();
    // The query and the walk run on the same tree, one after the other, which is what allows their
    // nodes to be compared as pointers further down.
    Selection query = selectBy([&] {
        XPathContext context = getXPathContext(doc.get());
        XPathObject result = XPathQuery(entryQuery, context.get());
        std::vector<xmlNode *> nodes;
        // The pointers are copied out because the result object is released when the lambda
        // returns; the nodes themselves belong to the document and stay valid.
        for (int i = 0; result && i < result->nodesetval->nodeNr; i++)
            nodes.push_back(result->nodesetval->nodeTab[i]);
        return nodes;
    });
    Selection walk = selectBy([&] { return selectEntryNodes(doc.get()); });
    EXPECT_EQ(walk.failure, query.failure);
    // The loop below indexes both lists with one counter, so unequal sizes have to end the
    // function here. A fatal assertion leaves this helper only, and the calling test carries on.
    ASSERT_EQ(walk.nodes.size(), query.nodes.size());
    for (size_t i = 0; i < walk.nodes.size(); i++) {
        // Compares node identity, not content: two equal titles in different entries would still
        // count as a mismatch. The message adds name and source line to find the node in the
        // input.
        EXPECT_EQ(walk.nodes[i], query.nodes[i]) << "node " << i << ": " << asChars(walk.nodes[i]->name) << " line "
                                                 << xmlGetLineNo(walk.nodes[i]) << " against "
                                                 << asChars(query.nodes[i]->name) << " line "
                                                 << xmlGetLineNo(query.nodes[i]);
    }
    // Added to, not assigned, so that a caller can total the count over many documents.
    if (selected != nullptr)
        *selected += walk.nodes.size();
    // When the query itself failed there is no reference to compare books with, and the matching
    // failure texts were all there was to check.
    if (!query.failure.empty())
        return;

    std::string reference = harvestByQuery(doc.get());
    Harvest whole;
    whole.begin(1);
    harvestPage(doc.get(), &whole);
    BookList wholeList;
    whole.finish(&wholeList);
    EXPECT_EQ(describe(wholeList), reference);

    // Blocks of 5 bytes cut through markup, as even "<entry>" takes 7 and must span at least two
    // pushes. Blocks of 4096 let a short document arrive in one piece.
    for (size_t block : {size_t{5}, size_t{4096}}) {
        SCOPED_TRACE(block);
        Harvest streamed;
        streamed.begin(1);
        FeedParser watched("page.xml");
        // Attached before the first push, so that entries can be harvested from the very first
        // block on.
        harvestWhileParsing(watched, &streamed);
        // The last block is shortened to what is left: 12 bytes in blocks of 5 go in as 5, 5 and
        // 2. Empty text pushes nothing and goes straight to finish.
        for (size_t at = 0; at < xml.size(); at += block)
            watched.push(xml.data() + at, std::min(block, xml.size() - at));
        XmlDoc rest = watched.finish();
        // Harvests from the tree that remains after parsing into the same Harvest, so books taken
        // during the parse and books found now end up in one list.
        harvestPage(rest.get(), &streamed);
        BookList streamedList;
        streamed.finish(&streamedList);
        EXPECT_EQ(describe(streamedList), reference);
    }
}

// The default namespace and the prefix a name the same URI, so <entry> and <a:entry> are the same
// element to a namespace-aware reader, while o: is a foreign one. The element is left open:
// callers append the body and "</feed>".
const char *const feedOpen = "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:a=\"http://www.w3.org/2005/Atom\" "
                             "xmlns:o=\"urn:other\">";

TEST(EntryNodes, AsTheUnionQuerySelectsThemInTheFixtures)
{
    const std::string data = TOMEWICK_TEST_SOURCE_DIR "/data";
    for (const char *file : {"/books/entries.xml", "/feeds/root.xml", "/feeds/cut-short.xml", "/feeds/xxe.xml",
                             "/feeds/billion-laughs.xml", "/e2e/no-namespace.xml", "/e2e/prefixed-root.xml"}) {
        SCOPED_TRACE(file);
        expectSameSelection(readFile(data + file));
    }
}

TEST(EntryNodes, AsTheUnionQuerySelectsThemInDocumentsOutOfShape)
{
    struct Case {
        const char *name;
        std::string body;  // inside the feed element of feedOpen
    };
    // What each body should select is not written down; the query decides, and the walk has to
    // agree. In the rel forms, &#58; is a colon and &#x75; a "u", so those values match the plain
    // spelling once references are resolved. The cut entry leaves name, author and entry open, so
    // the "</feed>" added below makes that document ill-formed.
    const std::vector<Case> cases = {
        {"prefixed Atom elements", "<a:entry><a:id>1</a:id><title>T</title><a:author><name>N</name></a:author>"
                                   "<a:link rel='http://opds-spec.org/acquisition'/></a:entry>"},
        {"other namespaces and none", "<o:entry><id>1</id></o:entry><entry><o:id>2</o:id><title xmlns=''>x</title>"
                                      "<id xmlns='urn:other'>3</id><link xmlns='' rel='http://opds-spec.org/acquisition'/>"
                                      "</entry>"},
        {"nested and misplaced", "<entry><entry><id>inner</id></entry><author><title>in author</title>"
                                 "<author><name>deep</name></author><o:name>other</o:name><name>first</name>"
                                 "<name>second</name></author><id>outer</id></entry><author><name>feed's</name>"
                                 "</author><id>feed's</id><o:x><entry><id>below</id></entry></o:x>"},
        {"names of two authors and an author without one", "<entry><author><name>A</name><name>B</name></author>"
                                                           "<author/><author>text<name>C</name></author></entry>"},
        {"the rel attribute's forms", "<entry>"
                                      "<link rel='http://opds-spec.org/acquisition/open-access'/>"
                                      "<link rel='http://opds-spec.org/acquisition '/>"
                                      "<link a:rel='http://opds-spec.org/acquisition'/>"
                                      "<link o:rel='http://opds-spec.org/acquisition' rel='x'/>"
                                      "<link rel='http&#58;//opds-spec.org/acq&#x75;isition'/>"
                                      "<link rel='http://OPDS-spec.org/acquisition'/>"
                                      "<link/>"
                                      "<link rel='x' o:rel='y'>http://opds-spec.org/acquisition</link>"
                                      "</entry>"},
        {"text, comments, CDATA and instructions between", "text<!-- c --><?pi x?><entry><![CDATA[<id>]]>"
                                                           "<!-- c --><id>1</id>&amp;<?pi?><title/></entry>"},
        {"a cut entry", "<entry><title>kept</title><author><name>cut"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = std::string(feedOpen) + c.body + "</feed>";
        size_t selected = 0;
        expectSameSelection(xml, &selected);
    }
    // Roots that are not a feed of the default namespace.
    for (const char *xml : {"<a:feed xmlns:a='http://www.w3.org/2005/Atom'><a:entry><a:id>1</a:id></a:entry></a:feed>",
                            "<entry xmlns='http://www.w3.org/2005/Atom'><id>1</id></entry>",
                            "<feed xmlns='urn:other'><entry><id>1</id></entry></feed>",
                            "<feed xmlns=''><entry><id>1</id></entry></feed>", "<feed><entry/></feed>", "", "<!-- -->"}) {
        SCOPED_TRACE(xml);
        // The last two inputs have no root element at all. Both selections must then still agree,
        // in their nodes or in the failure they report.
        expectSameSelection(xml);
    }
}

// Random documents of feed elements in and out of place, in and out of the
// namespace, with every form of rel: a fixed seed, so a failure repeats.
std::string randomElements(std::mt19937 &random, int depth)
{
    static const char *const names[] = {"entry", "id", "title", "author", "name", "link", "feed", "content"};
    // Three of the five slots are empty, so about three in five elements take the default
    // namespace, and one in five each the prefixes a: and o:.
    static const char *const prefixes[] = {"", "", "", "a:", "o:"};
    static const char *const rels[] = {"", " rel='http://opds-spec.org/acquisition'",
                                       " rel='http://opds-spec.org/acquisition/buy'", " a:rel='http://opds-spec.org/acquisition'",
                                       " rel='http&#58;//opds-spec.org/acquisition'", " rel='next'"};
    std::string out;
    // Zero to four children at this level; zero ends the recursion early and gives an empty
    // element.
    int count = static_cast<int>(random() % 5);
    for (int i = 0; i < count; i++) {
        // Here continue moves on to the next child, while break only leaves the switch and goes on
        // to build an element. That gives text for one value in six, a comment or CDATA for
        // another, and an element for the other four.
        switch (random() % 6) {
        case 0:
            out += "t&amp;";
            continue;
        case 1:
            out += random() % 2 ? "<!--c-->" : "<![CDATA[x]]>";
            continue;
        default:
            break;
        }
        std::string name = std::string(prefixes[random() % 5]) + names[random() % 8];
        // The suffix test also catches "a:link" and "o:link", so links in a foreign namespace
        // carry rel attributes as well.
        std::string attributes = name.ends_with("link") ? rels[random() % 6] : "";
        // This changes the default namespace for the element's whole subtree, so unprefixed
        // descendants leave Atom too, while a: and o: keep their meaning.
        if (random() % 12 == 0)
            attributes += " xmlns='urn:other'";
        // Callers start at depth 1 and elements at depth 4 get no content, so a call produces at
        // most four nested levels.
        std::string inner = depth < 4 ? randomElements(random, depth + 1) : "";
        out += "<" + name + attributes + ">" + inner + "</" + name + ">";
    }
    return out;
}

TEST(EntryNodes, AsTheUnionQuerySelectsThemInGeneratedDocuments)
{
    // The C++ standard fixes the sequence this engine gives for a seed, so the draws do not depend
    // on the library in use.
    std::mt19937 random(20261222);
    size_t selected = 0;
    for (int n = 0; n < 400; n++) {
        std::string body;
        // Up to five well-placed entries with random content come first; the random elements added
        // after them stand directly in the feed, where titles and links are out of place.
        for (int entries = static_cast<int>(random() % 6); entries > 0; entries--)
            body += "<entry>" + randomElements(random, 1) + "</entry>";
        body += randomElements(random, 1);
        std::string xml = std::string(feedOpen) + body + "</feed>";
        SCOPED_TRACE(xml);
        expectSameSelection(xml, &selected);
        // A fatal assertion in the helper does not end this test, so the loop checks for itself
        // and stops at the first bad document, whose text the trace has printed.
        if (HasFailure())
            break;
    }
    // The generator reaches the nodes the query selects.
    EXPECT_GT(selected, 200u);
}

// ---- Grouping the nodes of one page ----------------------------------------

class BookPage : public BooksTest {};

TEST_F(BookPage, ReadsEveryFieldOfCalibreEntries)
{
    BookList list;
    harvestXml(readFile(std::string(TOMEWICK_TEST_SOURCE_DIR) + "/data/books/entries.xml"), &list);
    // Fatal, because the loop below runs to list.count and indexes the five expected rows with it.
    ASSERT_EQ(list.count, 5);

    struct Expected {
        const char *title;
        const char *author;
        const char *uuid;  // "" for all zero
        std::vector<std::pair<std::string, std::string>> links;
    };
    const Expected expected[] = {
        {"Good Omens", "Neil Gaiman", "0b5cd0a4-5f1d-4c3b-9e59-2a5f7f3b9c01",
         {{"application/pdf", "/get/pdf/1/calibre"}, {"application/epub+zip", "/get/epub/1/calibre"}}},
        {"Catalogue Only", "Nobody", "0b5cd0a4-5f1d-4c3b-9e59-2a5f7f3b9c02", {}},
        {"Anonymous", "Someone", "", {{"application/epub+zip", "/get/epub/3/calibre"}}},
        {"Loose Id", "(none)", "", {{"application/epub+zip", "/get/epub/4/calibre"}}},
        {"Tom & Jerry", "First Name", "0b5cd0a4-5f1d-4c3b-9e59-2a5f7f3b9c05", {{"(none)", "(none)"}}},
    };
    for (int i = 0; i < list.count; i++) {
        SCOPED_TRACE(expected[i].title);
        const Book &book = list.books[i];
        EXPECT_EQ(text(book.title), expected[i].title);
        EXPECT_EQ(text(book.author), expected[i].author);
        std::string uuid = *expected[i].uuid ? expected[i].uuid : "00000000-0000-0000-0000-000000000000";
        EXPECT_EQ(uuidOf(book), uuid);
        EXPECT_EQ(book.onDevice, 0);
        ASSERT_EQ(book.linkCount, expected[i].links.size());
        // A book without links must have a null pointer, not an empty allocation.
        if (book.linkCount == 0) {
            EXPECT_EQ(book.links, nullptr);
        }
        for (unsigned l = 0; l < book.linkCount; l++) {
            EXPECT_EQ(text(book.links[l].type), expected[i].links[l].first);
            EXPECT_EQ(text(book.links[l].href), expected[i].links[l].second);
        }
    }
}

TEST_F(BookPage, ALinksLengthIsItsSizeOnlyWhenItIsPlainDigits)
{
    // Zero is a real size, so an unusable length is told apart by -1. The last value has 20 digits
    // and exceeds the int64_t maximum of 9223372036854775807, so it must be refused, not wrapped
    // or clamped.
    const std::pair<const char *, int64_t> cases[] = {
        {" length=\"2097152\"", 2097152},
        {" length=\"0\"", 0},
        {"", -1},
        {" length=\"\"", -1},
        {" length=\"12 kB\"", -1},
        {" length=\"-5\"", -1},
        {" length=\"99999999999999999999\"", -1},
    };
    std::string entries;
    // Each case becomes an entry of its own, in order, so book i can be checked against case i.
    for (const auto &c : cases)
        entries += std::string("<entry><title>T</title><link type=\"application/epub+zip\" href=\"/b\" rel=\"") +
                   acquisition + "\"" + c.first + "/></entry>\n";
    BookList list;
    harvestXml(feedXml("", entries), &list);
    ASSERT_EQ(list.count, static_cast<int>(std::size(cases)));
    for (int i = 0; i < list.count; i++) {
        SCOPED_TRACE(cases[i].first);
        ASSERT_EQ(list.books[i].linkCount, 1u);
        EXPECT_EQ(list.books[i].links[0].length, cases[i].second);
    }
}


TEST_F(BookPage, ZeroUuidLooksUpAsItself)
{
    uuid_t zero;
    uuid_clear(zero);
    // With the zero UUID listed as on the device, onDevice reveals whether a lookup took place at
    // all: 1 if the zero UUID was looked up, 0 if nothing was.
    pushUUID(&uuidsOnDevice, zero);
    // The second id is long enough but does not parse after its first nine characters; the third
    // has only four characters and is too short to be parsed.
    std::string entries = "<entry><title>No id</title></entry>\n"
                          "<entry><title>Bad id</title><id>urn:uuid:not-a-uuid</id></entry>\n"
                          "<entry><title>Short id</title><id>urn:</id></entry>\n";
    BookList list;
    harvestXml(feedXml("", entries), &list);
    ASSERT_EQ(titles(list), (std::vector<std::string>{"No id", "Bad id", "Short id"}));
    // Without an id nothing is looked up; a failed parse looks up the zero UUID.
    EXPECT_EQ(list.books[0].onDevice, 0);
    EXPECT_EQ(list.books[1].onDevice, 1);
    EXPECT_EQ(list.books[2].onDevice, 1);
}

TEST_F(BookPage, PageStartingWithAuthorGroupsByAuthor)
{
    // The first node's parent is an author element, so each following author
    // name starts a book: the second entry, without one, joins the first.
    std::string entries = "<entry><author><name>X</name></author><title>T1</title></entry>\n"
                          "<entry><title>T2</title></entry>\n"
                          "<entry><author><name>Y</name></author><title>T3</title></entry>\n";
    BookList list;
    harvestXml(feedXml("", entries), &list);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(text(list.books[0].author), "X");
    // T1 and T2 both landed in the first book, and the later title replaced the earlier one.
    EXPECT_EQ(text(list.books[0].title), "T2");
    EXPECT_EQ(text(list.books[1].author), "Y");
    EXPECT_EQ(text(list.books[1].title), "T3");
}

TEST_F(BookPage, EmptyPageContributesNothing)
{
    MemoryPage empty(feedXml(pageLink("last", 0), ""));
    MemoryPage one(feedXml("", entryXml(7)));
    Harvest harvest;
    // The empty page is harvested once before any book exists and once after the last, so neither
    // the start of the list nor an already open book may be disturbed by it.
    harvest.begin(30);
    harvestPage(empty.doc.get(), &harvest);
    EXPECT_EQ(harvest.index, 0);
    harvestPage(one.doc.get(), &harvest);
    harvestPage(empty.doc.get(), &harvest);
    BookList list;
    harvest.finish(&list);
    EXPECT_EQ(titles(list), titlesOf({7}));
}

TEST_F(BookPage, EntriesBeyondCapacityAreKept)
{
    std::string entries;
    for (int n = 1; n <= 70; n++)
        entries += entryXml(n);
    BookList list;
    // The capacity given here is 3, so 67 of the 70 entries lie beyond it and storage has to grow
    // without losing or reordering books.
    harvestXml(feedXml("", entries), &list, 3);
    EXPECT_EQ(titles(list), titlesOf(range(1, 70)));
    EXPECT_GE(list.capacity, 70);
}


TEST(WalkEnd, OnlyAWholeWalkIsComplete)
{
    struct Case {
        // The rows fill this by position: answered, wellFormed, chainEnded, stoppedEarly,
        // notFound. All are flags, so reordering the members of WalkEnd would still compile but
        // change what the rows mean.
        WalkEnd end;
        bool complete;
    } cases[] = {
        {{true, true, true, false, false}, true},
        {{false, true, true, false, false}, false},  // a page was not answered
        {{true, false, true, false, false}, false},  // a page was not well-formed
        {{true, true, false, false, false}, false},  // the next links did not end
        {{true, true, true, true, false}, false},    // stopped early
        {{true, true, true, false, true}, false},    // a 404 first page
        {{}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(walkIsComplete(c.end), c.complete)
            << c.end.answered << c.end.wellFormed << c.end.chainEnded << c.end.stoppedEarly << c.end.notFound;
}

using BookHarvest = BookServerTest;

TEST_F(BookHarvest, ThreePagesInFeedOrder)
{
    server_->serve(feedRoutes({range(1, 30), range(31, 60), range(61, 90)}, 60));
    BookList list;
    EXPECT_EQ(harvest(&list), 90);
    EXPECT_EQ(titles(list), titlesOf(range(1, 90)));
    EXPECT_EQ(uuidOf(list.books[89]), uuidText(90));
    // The offsets are 0, 30 and 60, each asked for once and in order, with no request after the
    // last page.
    EXPECT_EQ(pagesFetched(), (std::vector<std::string>{pageTarget(0), pageTarget(30), pageTarget(60)}));
}

TEST_F(BookHarvest, TheWalksEndTellsAWholeWalkFromAStoppedOne)
{
    server_->serve(feedRoutes({range(1, 30), range(31, 60)}, 30));
    BookList list;
    WalkEnd end;
    getBooks(server_->url(pageTarget(0)).c_str(), &list, &end);
    EXPECT_TRUE(walkIsComplete(end));
    config.stopafteroldbooks = 3;
    for (int n : {1, 2, 3})
        markKnown(n);
    // Books 1 to 3 complete a run of three on the first page, so the walk stops while a next link
    // is still open. What was read is well-formed, yet the walk is not complete.
    getBooks(server_->url(pageTarget(0)).c_str(), &list, &end);
    EXPECT_TRUE(end.wellFormed && end.stoppedEarly && !end.chainEnded);
    EXPECT_FALSE(walkIsComplete(end));
}

TEST_F(BookHarvest, KnownBooksAreHarvestedAndMarked)
{
    markKnown(2);
    markKnown(31);
    server_->serve(feedRoutes({range(1, 30), range(31, 40)}, 9));
    BookList list;
    ASSERT_EQ(harvest(&list), 40);
    // Book n sits at index n - 1, so the marked books 2 and 31 are found at 1 and 30, one on each
    // page.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(list.books[i].onDevice, i == 1 || i == 30 ? 1 : 0) << i;
}

TEST_F(BookHarvest, RunOfKnownBooksStopsAfterItsPage)
{
    config.stopafteroldbooks = 3;
    // Books 2 and 3 make a run of two that book 4 breaks; 5, 6 and 7 then reach the limit of
    // three. The stop takes effect at the end of the page, so books 8 to 30 are still in the list.
    for (int n : {2, 3, 5, 6, 7})
        markKnown(n);
    server_->serve(feedRoutes({range(1, 30), range(31, 60), range(61, 90)}, 60));
    BookList list;
    EXPECT_EQ(harvest(&list), 30);
    EXPECT_EQ(titles(list), titlesOf(range(1, 30)));
    EXPECT_EQ(pagesFetched(), (std::vector<std::string>{pageTarget(0)}));
}

TEST_F(BookHarvest, RunSpansPageBoundary)
{
    config.stopafteroldbooks = 3;
    // Two books of the run close the first page and the third opens the second. Were the count
    // reset at a page start, the walk would go on to the third page.
    for (int n : {29, 30, 31})
        markKnown(n);
    server_->serve(feedRoutes({range(1, 30), range(31, 60), range(61, 90)}, 60));
    BookList list;
    EXPECT_EQ(harvest(&list), 60);
    EXPECT_EQ(pagesFetched(), (std::vector<std::string>{pageTarget(0), pageTarget(30)}));
}

TEST_F(BookHarvest, NewBookBreaksRun)
{
    config.stopafteroldbooks = 3;
    // The runs are 1-2, 4-5 and 31-32, none longer than two. Counting known books in total would
    // reach three at book 4 and end the harvest with 30 books.
    for (int n : {1, 2, 4, 5, 31, 32})
        markKnown(n);
    server_->serve(feedRoutes({range(1, 30), range(31, 40)}, 9));
    BookList list;
    EXPECT_EQ(harvest(&list), 40);
}

TEST_F(BookHarvest, OnePageWithoutNextLink)
{
    // Capacity 30 without a next link; the five extra entries are kept.
    server_->serve(feedRoutes({range(1, 35)}, 0));
    BookList list;
    EXPECT_EQ(harvest(&list), 35);
    EXPECT_EQ(titles(list), titlesOf(range(1, 35)));
    EXPECT_EQ(pagesFetched().size(), 1u);
}

TEST_F(BookHarvest, BookAddedBetweenFetchesIsNotDropped)
{
    // 60 books, pages of 30, the last link at offset 29 as the real server
    // writes it: capacity 60. Book 0 arrives after the first page was read,
    // so the oldest book is pushed onto a third page.
    std::vector<FixtureRoute> before = feedRoutes({range(1, 30), range(31, 60)}, 29);
    std::vector<FixtureRoute> after = feedRoutes({range(0, 29), range(30, 59), {60}}, 30);
    // The first page comes from before the arrival, the other two from after it, as a client would
    // see them when the feed changes between its requests.
    server_->serve({before[0], after[1], after[2]});
    BookList list;
    EXPECT_EQ(harvest(&list), 61);
    // The shift puts book 30 on the second page too, so it is listed twice: 30 books from the
    // first page and 31 from the rest make 61. Duplicates are kept here, not merged.
    std::vector<int> expected = range(1, 30);
    for (int n : range(30, 60))
        expected.push_back(n);
    EXPECT_EQ(titles(list), titlesOf(expected));
}

TEST_F(BookHarvest, EmptyPageInTheMiddle)
{
    // The middle page has no entries but still leads on to the next one, so the walk must not take
    // a page without books for the end of the feed.
    server_->serve(feedRoutes({range(1, 30), {}, range(31, 35)}, 60));
    BookList list;
    EXPECT_EQ(harvest(&list), 35);
    EXPECT_EQ(titles(list), titlesOf(range(1, 35)));
}

TEST_F(BookHarvest, PagesWhoseRootFollowsACommentAStylesheetOrADoctype)
{
    // As some servers and proxies send them; the DOCTYPE's DTD is never fetched.
    struct Case {
        const char *name;
        std::string prolog;
    };
    const std::vector<Case> cases = {
        {"comment", "<!-- served by a proxy -->\n"},
        {"stylesheet", "<?xml-stylesheet type=\"text/xsl\" href=\"/opds.xsl\"?>\n"},
        {"DOCTYPE", "<!DOCTYPE feed SYSTEM \"" + base_ + "atom.dtd\">\n"},
    };
    const std::string declaration = "<?xml version='1.0' encoding='utf-8'?>\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FixtureRoute> routes = feedRoutes({range(1, 30), range(31, 35)}, 30);
        for (FixtureRoute &route : routes) {
            // The prolog has to go in right after the XML declaration, which is allowed only at
            // the very start of a document. The check makes sure the insert position is really its
            // end.
            ASSERT_EQ(route.body.rfind(declaration, 0), 0u);
            route.body.insert(declaration.size(), c.prolog);
        }
        server_->serve(routes);
        // Recorded requests would otherwise carry over from the previous case and spoil the exact
        // list of targets below.
        server_->clearRequests();
        BookList list;
        EXPECT_EQ(harvest(&list), 35);
        EXPECT_EQ(titles(list), titlesOf(range(1, 35)));
        EXPECT_EQ(uuidOf(list.books[34]), uuidText(35));
        EXPECT_EQ(server_->targets(), (std::vector<std::string>{pageTarget(0), pageTarget(30)}));
    }
}

TEST_F(BookHarvest, FailedPageLeavesListAndNothingElse)
{
    server_->serve(feedRoutes({range(1, 30)}, 0));
    BookList list;
    ASSERT_EQ(harvest(&list), 30);

    // The second page now fails: the cycle is abandoned, the earlier list is
    // untouched and the first page's books are released (the sanitizer run
    // sees no leak).
    std::vector<FixtureRoute> routes = feedRoutes({range(101, 130), range(131, 160)}, 30);
    routes[1].status = 500;
    server_->serve(routes);
    EXPECT_THROW(harvest(&list), ErrorJump);
    // The new first page held books 101 to 130, so a count of 30 alone would not show a replaced
    // list; the title check does.
    EXPECT_EQ(list.count, 30);
    EXPECT_EQ(text(list.books[0].title), "Book 1");
}

TEST_F(BookHarvest, FirstPageWithoutLastLinkAbandons)
{
    // The page has a next link and one entry but no last link. The harvest must throw before it
    // gives the list any books.
    server_->serve({pageRoute(pageLink("next", 30), entryXml(1))});
    BookList list;
    EXPECT_THROW(harvest(&list), ErrorJump);
    EXPECT_EQ(list.books, nullptr);
}

}  // namespace

#include "harvest.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <uuid/uuid.h>

#include "config.h"
#include "error.h"
#include "feed.h"
#include "handles.h"
#include "memory.h"
#include "uuids.h"

// ---- The harvest array ----------------------------------------------------

namespace {

// mallocOrDie and reallocOrDie take a signed 32-bit size.
constexpr int maxSlots = static_cast<int>(INT32_MAX / sizeof(Book));
// The first page's capacity comes from the server; a larger figure is grown into.
constexpr int maxFirstSlots = 65536;

void replaceText(xmlChar **field, xmlChar *value)
{
    XmlText replaced(*field);
    *field = value;
}

// The slot for book `index`, grown into when entries arrive beyond the
// capacity; null only past maxSlots, where the entry is dropped.
Book *slotFor(BookList *books, int index)
{
    if (index < books->capacity)
        return &books->books[index];
    if (index >= maxSlots)
        return nullptr;
    int64_t wanted = std::max<int64_t>(int64_t{books->capacity} * 2, index + 1);
    int slots = static_cast<int>(std::min<int64_t>(wanted, maxSlots));
    books->books = growZeroed(books->books, books->capacity, slots);
    books->capacity = books->count = slots;
    return &books->books[index];
}

void addLink(Book *book, xmlNode *node)
{
    book->links = static_cast<BookLink *>(reallocOrDie(
        book->links, static_cast<int32_t>((book->linkCount + 1) * sizeof(BookLink))));
    BookLink &link = book->links[book->linkCount++];
    link.type = xmlGetProp(node, asXml("type"));
    link.href = xmlGetProp(node, asXml("href"));
    // Calibre gives the file's size; anything but plain digits is no size.
    link.length = -1;
    XmlText length(xmlGetProp(node, asXml("length")));
    const char *digits = length ? asChars(length.get()) : "";
    if (*digits != '\0' && strspn(digits, "0123456789") == strlen(digits) && strlen(digits) < 19)
        link.length = strtoll(digits, nullptr, 10);
}

void readId(Book *book, const xmlChar *value, Harvest *harvest)
{
    // The first nine characters are the URN prefix "urn:uuid:", not checked.
    if (value != nullptr && xmlStrlen(value) >= 9) {
        uuid_t parsed;
        if (uuid_parse(asChars(value) + 9, parsed) == 0)
            uuid_copy(book->uuid, parsed);
    }
    book->onDevice = uuidIsOnDevice(book->uuid);
    if (book->onDevice) {
        harvest->run++;
        // A search comes in title order: books new to the reader may follow any run.
        if (config.stopafteroldbooks > 0 && harvest->run >= config.stopafteroldbooks && !syncsAPart())
            harvest->stop = true;
    } else {
        harvest->run = 0;
    }
}

void handleNode(xmlNode *node, Book *book, Harvest *harvest)
{
    const xmlChar *name = node->name;
    if (xmlStrEqual(name, asXml("link"))) {
        addLink(book, node);
        return;
    }
    // The direct text and CDATA children, entity references replaced.
    XmlText value = nodeListText(node->doc, node->children);
    if (xmlStrEqual(name, asXml("title"))) {
        replaceText(&book->title, value.release());
        return;
    }
    if (xmlStrEqual(name, asXml("name"))) {
        replaceText(&book->author, value.release());
        return;
    }
    if (xmlStrEqual(name, asXml("id")))
        readId(book, value.get(), harvest);
}

}  // namespace

void Harvest::begin(int capacity)
{
    int slots = std::clamp(capacity, 1, maxFirstSlots);
    books.reset();
    books.books = growZeroed<Book>(nullptr, 0, slots);
    books.capacity = books.count = slots;
    index = run = 0;
    stop = pageBegun = false;
    entries = parentEntry = 0;
    parentAuthor = -1;
}

void Harvest::reserve(int capacity)
{
    int slots = std::clamp(capacity, 1, maxFirstSlots);
    if (slots > books.capacity)
        slotFor(&books, slots - 1);
}

void Harvest::finish(BookList *list)
{
    list->reset();
    list->books = books.books;
    list->capacity = books.capacity;
    list->count = std::min(index, books.capacity);
    books.books = nullptr;
    books.count = books.capacity = 0;
}

namespace {

constexpr const char *acquisitionRel = "http://opds-spec.org/acquisition";

// What [@rel='...acquisition'] selects: a rel attribute without a namespace
// whose string value is exactly the relation.
bool isAcquisitionLink(xmlNode *link)
{
    for (xmlAttr *attribute = link->properties; attribute != nullptr; attribute = attribute->next) {
        if (attribute->ns != nullptr || !xmlStrEqual(attribute->name, asXml("rel")))
            continue;
        XmlText value = nodeListText(link->doc, attribute->children);
        if (value && xmlStrEqual(value.get(), asXml(acquisitionRel)))
            return true;
    }
    return false;
}

// Calls visit(node, author) for each node of `entry` that entryQuery selects,
// in document order; `author` numbers the author element a name hangs from,
// -1 for the nodes that hang from the entry itself.
template <typename Visit>
void visitEntryNodes(xmlNode *entry, const xmlChar *ns, Visit visit)
{
    int authors = 0;
    for (xmlNode *node = entry->children; node != nullptr; node = node->next) {
        if (isNamed(node, ns, "id") || isNamed(node, ns, "title") ||
            (isNamed(node, ns, "link") && isAcquisitionLink(node))) {
            visit(node, -1);
        } else if (isNamed(node, ns, "author")) {
            for (xmlNode *name = node->children; name != nullptr; name = name->next) {
                if (isNamed(name, ns, "name")) {
                    visit(name, authors);
                    break;
                }
            }
            authors++;
        }
    }
}

// The feed's entries: the root's children, when the root is the feed.
template <typename Visit>
void visitEntries(xmlDoc *doc, const xmlChar *ns, Visit visit)
{
    for (xmlNode *feed = doc->children; feed != nullptr; feed = feed->next) {
        if (!isNamed(feed, ns, "feed"))
            continue;
        for (xmlNode *entry = feed->children; entry != nullptr; entry = entry->next) {
            if (isNamed(entry, ns, "entry"))
                visit(entry);
        }
    }
}

// Handles the nodes of one entry in the page's grouping. A book starts
// wherever a node's parent is another element of the same name as the
// current parent: each entry, or each author when the page begins with an
// author name.
void harvestEntry(xmlNode *entry, const xmlChar *ns, Harvest *harvest)
{
    long number = ++harvest->entries;
    visitEntryNodes(entry, ns, [&](xmlNode *node, int author) {
        bool sameParent = number == harvest->parentEntry && author == harvest->parentAuthor;
        bool sameName = (author < 0) == (harvest->parentAuthor < 0);
        if (!harvest->pageBegun || (!sameParent && sameName)) {
            // The page's first node does not move the index.
            if (harvest->pageBegun)
                harvest->index++;
            harvest->pageBegun = true;
            harvest->parentEntry = number;
            harvest->parentAuthor = author;
        }
        Book *book = slotFor(&harvest->books, harvest->index);
        if (book != nullptr)
            handleNode(node, book, harvest);
    });
}

void harvestEndedEntry(xmlNode *child, void *data) noexcept
{
    auto *harvest = static_cast<Harvest *>(data);
    xmlDoc *doc = child->doc;
    // The namespace that getDefaultNs gives; without it the page fails later.
    xmlNs *ns = findDefaultNs(doc);
    if (ns == nullptr || !isNamed(child->parent, ns->href, "feed") || !isNamed(child, ns->href, "entry"))
        return;
    harvestEntry(child, ns->href, harvest);
    // Its texts are copied into the book; the rest is never read.
    xmlFreeNodeList(child->children);
    child->children = child->last = nullptr;
    xmlFreePropList(child->properties);
    child->properties = nullptr;
}

}  // namespace

std::vector<xmlNode *> selectEntryNodes(xmlDoc *doc)
{
    // entryQuery's union would be merged in time quadratic in the entries;
    // the walk visits each node once, in document order.
    const xmlChar *ns = getDefaultNs(doc)->href;
    std::vector<xmlNode *> nodes;
    visitEntries(doc, ns, [&](xmlNode *entry) {
        visitEntryNodes(entry, ns, [&](xmlNode *node, int) { nodes.push_back(node); });
    });
    return nodes;
}

void harvestPage(xmlDoc *doc, Harvest *harvest)
{
    const xmlChar *ns = getDefaultNs(doc)->href;
    visitEntries(doc, ns, [&](xmlNode *entry) { harvestEntry(entry, ns, harvest); });
    // The next page starts in a fresh slot; a page without entry nodes
    // contributes no book.
    if (harvest->pageBegun)
        harvest->index++;
    harvest->pageBegun = false;
    harvest->entries = 0;
}

void harvestWhileParsing(FeedParser &parser, Harvest *harvest)
{
    parser.watchRootChildren(harvestEndedEntry, harvest);
}

namespace {

// A page that is not well-formed keeps the entries before its fault, but the
// walk did not see the whole catalogue.
bool pageIsWhole(const char *url)
{
    const char *fault = feedFault();
    if (fault == nullptr)
        return true;
    throwError(ERROR_WARNING, "Error: feed '%s' is not well-formed (%s); the entries before the fault are kept",
               visibleText(url).c_str(), visibleText(fault).c_str());
    return false;
}

// A page fetched and parsed with its entries harvested as they arrive.
XmlDoc parsePage(const char *url, XPathContext *contextOut, Harvest *harvest, bool *notFound = nullptr)
{
    FeedParser parser(url);
    harvestWhileParsing(parser, harvest);
    return parseXML(url, parser, contextOut, notFound);
}

}  // namespace

int getBooks(const char *url, BookList *list, WalkEnd *end, bool notFoundAnswers)
{
    if (end != nullptr)
        *end = WalkEnd{};
    // Declared so that a context is released before its document.
    XmlDoc doc;
    XPathContext context;
    Harvest harvest;
    // Room for a page of Calibre's default size until the first page tells more.
    harvest.begin(30);
    bool notFound = false;
    doc = parsePage(url, &context, &harvest, notFoundAnswers ? &notFound : nullptr);
    if (notFound) {
        if (end != nullptr)
            *end = WalkEnd{true, false, false, false, true};
        list->reset();
        return 0;
    }
    bool intact = pageIsWhole(url);

    int capacity = getNumBooks(context.get());
    harvest.reserve(capacity);
    // The capacity may be exact or short (books added between two fetches push
    // entries onto a later page), so it does not end the walk; twice it, plus
    // a page, only bounds a catalogue whose next links run in a circle.
    int64_t limit = 2 * static_cast<int64_t>(std::max(capacity, 0)) + 30;

    bool early = false;
    bool ended = false;
    for (;;) {
        harvestPage(doc.get(), &harvest);
        if (harvest.stop || harvest.index >= limit) {
            early = true;
            break;
        }
        CText next = getNextURL(context.get());
        if (!next) {
            ended = true;
            break;
        }
        context.reset();
        doc.reset();
        doc = parsePage(next.get(), &context, &harvest);
        intact = pageIsWhole(next.get()) && intact;
    }
    if (end != nullptr)
        *end = WalkEnd{true, intact, ended, early, false};

    harvest.finish(list);
    return list->count;
}

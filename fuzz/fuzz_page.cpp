// A catalogue page: harvested as getBooks harvests it (entry by entry while
// it arrives), every book's destination names built and held to the rules of
// the reader's storage, the harvest held to the union query it replaces, and
// the next page and every book fetched from the configured server unless the
// page wrote an absolute link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bookfile.h"
#include "harvest.h"
#include "config.h"
#include "error.h"
#include "feed.h"
#include "hosts.h"
#include "xml.h"

namespace {

const char *const booksdir = "/mnt/onboard/books";
constexpr size_t maxQueriedNodes = 2000;

// Strict UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool validUtf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                               : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        unsigned code = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Inside booksdir: at most a folder and a file, none "." or "..", none
// longer than 255 bytes, no control character (C0, DEL, C1), valid UTF-8, none starting
// with a dot or ending in a dot or blank.
void checkDestination(const BookPath &destination)
{
    std::string path = destination.path.get();
    size_t dirLength = strlen(booksdir);
    if (path.compare(0, dirLength, booksdir) != 0 || path[dirLength] != '/')
        abort();
    if (destination.folderLength < dirLength || path[destination.folderLength] != '/')
        abort();
    std::vector<std::string> components;
    for (size_t at = dirLength + 1, end; at <= path.size(); at = end + 1) {
        end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        // An empty author puts the file into booksdir itself.
        if (end > at)
            components.push_back(path.substr(at, end - at));
    }
    if (components.empty() || components.size() > 2)
        abort();
    for (const std::string &name : components) {
        if (name == "." || name == ".." || name.size() > 255 || !validUtf8(name))
            abort();
        for (size_t i = 0; i < name.size(); i++) {
            auto c = static_cast<unsigned char>(name[i]);
            bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0;
            if (c < 0x20 || c == 0x7F || c1)
                abort();
        }
        if (name.front() == '.' || name.back() == '.' || name.back() == ' ')
            abort();
    }
}

std::string describe(const BookList &list)
{
    std::string out;
    for (int i = 0; i < list.count; i++) {
        const Book &book = list.books[i];
        out += book.title != nullptr ? asChars(book.title) : "\1";
        out += '\0';
        out += book.author != nullptr ? asChars(book.author) : "\1";
        out += std::string(reinterpret_cast<const char *>(book.uuid), sizeof book.uuid);
        for (unsigned l = 0; l < book.linkCount; l++) {
            out += book.links[l].type != nullptr ? asChars(book.links[l].type) : "\1";
            out += '\0';
            out += book.links[l].href != nullptr ? asChars(book.links[l].href) : "\1";
        }
        out += '\2';
    }
    return out;
}

// Two blocks, as a transfer hands them over. Where the parser stops in a
// feed it cannot decode depends on the blocks, so both harvests get the same.
void pushInTwo(FeedParser &parser, const char *bytes, size_t size)
{
    parser.push(bytes, size / 2);
    parser.push(bytes + size / 2, size - size / 2);
}

// The page harvested from its whole tree; the entry nodes against the query.
std::string harvestWhole(const char *bytes, size_t size)
{
    FeedParser parser("fuzz");
    pushInTwo(parser, bytes, size);
    XmlDoc doc = parser.finish();
    std::vector<xmlNode *> walked = selectEntryNodes(doc.get());
    XPathContext context = getXPathContext(doc.get());
    // The union query merges its operands in quadratic time: held to it only
    // where that is cheap, so that a large page stays within the time limit.
    if (walked.size() <= maxQueriedNodes) {
        XPathObject result = XPathQuery(entryQuery, context.get());
        size_t selected = result ? static_cast<size_t>(result->nodesetval->nodeNr) : 0;
        if (walked.size() != selected)
            abort();
        for (size_t i = 0; i < selected; i++) {
            if (walked[i] != result->nodesetval->nodeTab[i])
                abort();
        }
    }
    Harvest harvest;
    harvest.begin(1);
    harvestPage(doc.get(), &harvest);
    BookList list;
    harvest.finish(&list);
    return describe(list);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    initLibxml();
    calibreBaseURL = "http://127.0.0.1:8080/calibre/";
    config.booksdir = booksdir;
    config.stopafteroldbooks = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    BookList list;
    try {
        Harvest harvest;
        harvest.begin(30);
        XmlDoc doc;
        XPathContext context;
        {
            FeedParser parser("fuzz");
            harvestWhileParsing(parser, &harvest);
            pushInTwo(parser, bytes, size);
            doc = parser.finish();
        }
        context = getXPathContext(doc.get());
        try {
            harvest.reserve(getNumBooks(context.get()));
        } catch (const ErrorJump &) {
        }
        CText next = getNextURL(context.get());
        XmlText nextHref = XPathSingleResultStr("/_:feed/_:link[@rel='next']/@href", context.get());
        checkRequestHost(asChars(nextHref.get()));
        harvestPage(doc.get(), &harvest);
        harvest.finish(&list);
    } catch (const ErrorJump &) {
        clearError();
        return 0;
    }
    clearError();

    if (describe(list) != harvestWhole(bytes, size))
        abort();

    for (int i = 0; i < list.count; i++) {
        const char *extension = nullptr;
        const xmlChar *href = chooseBestFormat(&list.books[i], &extension);
        checkRequestHost(asChars(href));
        for (unsigned copy : {1u, 2u, 4294967295u})
            checkDestination(bookDestination(&list.books[i], extension, copy));
        // The KEPUB asked for in place of an EPUB goes where the EPUB's link goes.
        std::string kepub = href != nullptr ? kepubHref(asChars(href)) : "";
        if (!kepub.empty()) {
            CText epubURL = URL(asChars(href));
            CText kepubURL = URL(kepub.c_str());
            if (epubURL && sameOrigin(epubURL.get(), epubURL.get()) &&
                (!kepubURL || !sameOrigin(epubURL.get(), kepubURL.get())))
                abort();
            checkDestination(bookDestination(&list.books[i], kepubExtension, 4294967295u));
        }
    }
    clearError();
    return 0;
}

#include "feed.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <libxml/xpathInternals.h>

#include "curlhandles.h"
#include "error.h"
#include "files.h"
#include "xml.h"

namespace {

const char *const nextHref = "/_:feed/_:link[@rel='next']/@href";
const char *const lastHref = "/_:feed/_:link[@rel='last']/@href";

constexpr const char *newestTitle = "By Newest";
// Calibre's newest-first list ("Onewest" in hex): its path is the same in
// every interface language, where the entry's title is translated.
constexpr const char *newestPath = "/opds/navcatalog/4f6e6577657374";

// What [text()='By Newest'] selects: a text or CDATA child that is exactly it.
bool hasTextChild(const xmlNode *element, const char *text)
{
    for (const xmlNode *child = element->children; child != nullptr; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
            xmlStrEqual(child->content, asXml(text)))
            return true;
    }
    return false;
}

bool isTitled(const xmlNode *entry, const xmlChar *ns, const char *title)
{
    for (const xmlNode *child = entry->children; child != nullptr; child = child->next) {
        if (isNamed(child, ns, "title") && hasTextChild(child, title))
            return true;
    }
    return false;
}

// The href attribute (no namespace) of an element, as @href selects it.
const xmlAttr *hrefOf(const xmlNode *element)
{
    for (const xmlAttr *attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
        if (attribute->ns == nullptr && xmlStrEqual(attribute->name, asXml("href")))
            return attribute;
    }
    return nullptr;
}

// Whether the path of `href` (up to its query or fragment) ends in `end`.
bool pathEndsIn(xmlDoc *doc, const xmlAttr *href, const char *end)
{
    XmlText value = nodeListText(doc, href->children);
    if (!value)
        return false;
    const char *text = asChars(value.get());
    size_t length = strcspn(text, "?#");
    size_t endLength = strlen(end);
    return length >= endLength && memcmp(text + length - endLength, end, endLength) == 0;
}

}  // namespace

void mungLastUpdatedString(char *text)
{
    // In "2024-05-01T12:00:00+05:00" the colon of the offset is at index 22; the last two digits
    // move left over it, leaving 24 characters. A time ending in "Z" has another length and stays
    // as it is.
    if (strlen(text) == 25 && text[22] == ':') {
        text[22] = text[23];
        text[23] = text[24];
        text[24] = '\0';
    }
}

time_t getFeedLastUpdatedTime(xmlDoc *, xmlXPathContext *context)
{
    struct tm parsed;
    memset(&parsed, 0, sizeof parsed);

    XmlText text = XPathSingleResultStr("/_:feed/_:updated/text()", context);
    if (!text) {
        throwError(ERROR_WARNING, "Error: feed has no last updated time");
        return 0;
    }
    char *updated = reinterpret_cast<char *>(text.get());
    mungLastUpdatedString(updated);
    if (strptime(updated, "%FT%T%z", &parsed) == nullptr) {
        throwError(ERROR_WARNING, "Unable to parse last updated string '%s'", visibleText(updated).c_str());
        return 0;
    }
    // The fields are the server's wall clock at its offset; the true moment
    // does not depend on the reader's zone.
    long offset = parsed.tm_gmtoff;
    time_t moment = timegm(&parsed);
    if (moment == -1)
        return -1;
    return moment - offset;
}

time_t readRootFeed(const char *url, xmlDoc *doc, xmlXPathContext *context)
{
    if (const char *fault = feedFault())
        abortCycle("Error: feed '%s' is not well-formed (%s)", visibleText(url).c_str(), visibleText(fault).c_str());
    return getFeedLastUpdatedTime(doc, context);
}

XmlText findFeedByNewestURI(xmlXPathContext *context)
{
    // A walk over the root's entries that stops at the first match: the
    // query "/_:feed/_:entry/_:title[text()='By Newest']/../_:link/@href"
    // merges the parent of every matching title into its node set, in time
    // quadratic in the entries.
    xmlDoc *doc = context->doc;
    const xmlChar *ns = xmlXPathNsLookup(context, asXml("_"));
    xmlNode *feed = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (ns == nullptr || feed == nullptr || !isNamed(feed, ns, "feed"))
        return nullptr;
    const xmlAttr *byPath = nullptr;
    for (const xmlNode *entry = feed->children; entry != nullptr; entry = entry->next) {
        if (!isNamed(entry, ns, "entry"))
            continue;
        bool titled = isTitled(entry, ns, newestTitle);
        for (const xmlNode *link = entry->children; link != nullptr; link = link->next) {
            const xmlAttr *href = isNamed(link, ns, "link") ? hrefOf(link) : nullptr;
            if (href == nullptr)
                continue;
            if (titled)
                return nodeListText(doc, href->children);
            if (byPath == nullptr && pathEndsIn(doc, href, newestPath))
                byPath = href;
        }
    }
    return byPath != nullptr ? nodeListText(doc, byPath->children) : nullptr;
}

XmlText getFeedByNewestURI(xmlDoc *, xmlXPathContext *context)
{
    XmlText href = findFeedByNewestURI(context);
    if (!href)
        fatalError("Couldn't find link to OPDS feed sorted by newest");
    return href;
}

CText getNextURL(xmlXPathContext *context)
{
    XmlText href = XPathSingleResultStr(nextHref, context);
    if (!href)
        return nullptr;
    return URL(asChars(href.get()));
}

namespace {

// The root feed's path and the query of `url`, as rootFeedReference gives them.
void rootFeedParts(const char *url, std::string *path, std::string *query)
{
    CurlUrl parsed(curl_url());
    if (parsed && url != nullptr &&
        curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char *part = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK)
            *path = CurlText(part).get();
        part = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK)
            *query = CurlText(part).get();
    }

    trimTrailingSlashes(*path);
    constexpr const char *opds = "/opds";
    if (path->size() < 5 || path->compare(path->size() - 5, 5, opds) != 0)
        *path += opds;
}

}  // namespace

std::string rootFeedReference(const char *url)
{
    std::string path, query;
    rootFeedParts(url, &path, &query);
    return query.empty() ? path : path + "?" + query;
}

std::string searchSegment(const char *search)
{
    // Calibre decodes the segment as a form value: "+" is a blank there, so
    // a "+" of the search must be escaped, and so must "/", "?", "#" and "%".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char *at = search; *at != '\0'; at++) {
        auto c = static_cast<unsigned char>(*at);
        if (c == ' ') {
            out += '+';
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   strchr("-._~!$&'()*,;=:@", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string searchFeedReference(const char *url, const char *search)
{
    std::string path, query;
    rootFeedParts(url, &path, &query);
    path += "/search/" + searchSegment(search);
    return query.empty() ? path : path + "?" + query;
}

int getOffset(const char *text)
{
    // What "\?.*offset=([0-9]+)" picks (leftmost, longest): the digits after
    // the last "offset=" that is followed by a digit, after the first "?". A
    // scan, because the regular expression is quadratic in a long href.
    const char *digits = nullptr;
    if (const char *question = strchr(text, '?')) {
        for (const char *at = strstr(question + 1, "offset="); at != nullptr; at = strstr(at + 1, "offset=")) {
            if (at[7] >= '0' && at[7] <= '9')
                digits = at + 7;
        }
    }
    long value = -1;
    if (digits != nullptr) {
        errno = 0;
        value = strtol(digits, nullptr, 10);
        if (value > INT_MAX || errno == ERANGE)
            value = INT_MAX;
    }
    if (value < 0)
        abortCycle("Couldn't extract offset parameter from '%s'", visibleText(text).c_str());
    return static_cast<int>(value);
}

int getNumBooks(xmlXPathContext *context)
{
    XmlText next = XPathSingleResultStr(nextHref, context);
    XmlText last = XPathSingleResultStr(lastHref, context);
    if (!last) {
        next.reset();
        abortCycle("Unable to find link to last page of feed - unable to determine how many books in feed.");
    }
    if (!next)
        return 30;
    long long total = static_cast<long long>(getOffset(asChars(next.get()))) + getOffset(asChars(last.get())) + 1;
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// Feed documents: fetched over the session, push-parsed as they arrive,
// queried with XPath where "_" is the feed's default namespace.
#pragma once

#include <cstddef>

#include "handles.h"
#include "xmlhandles.h"

// The catalogue's base URL: config.url in serverURL's form, set once at
// start-up (config.url then points at it too).
extern const char *calibreBaseURL;

// Initialises libxml2; once, at start-up, before any other use of it.
void initLibxml();


// The bytes of a whole feed parsed as parseXML parses a transfer's, with the
// same results, reports and feedFault; `url` names the feed in them.
XmlDoc parseFeed(const char *bytes, size_t length, const char *url, XPathContext *contextOut);

// Why the feed that parseXML or parseFeed parsed last is not well-formed
// ("line N: the parser's reason"), or null when it is. The document then
// holds what came before the fault; libxml2 writes nothing to the log itself.
const char *feedFault();

// One feed being parsed, block by block, as it arrives. The parser never
// loads anything from outside and ignores entity declarations, so a feed can
// neither read local files nor expand entities. Starting one forgets the
// last feed's fault; level 1 when libxml2 has no memory for it.
class FeedParser {
public:
    explicit FeedParser(const char *url);
    FeedParser(const FeedParser &) = delete;
    FeedParser &operator=(const FeedParser &) = delete;
    ~FeedParser();

    // Hands the next block to the parser, whatever it thinks of it.
    void push(const char *data, size_t length) noexcept;
    // Ends the document and hands it over (null when nothing was parsed);
    // feedFault then tells whether it is well-formed.
    XmlDoc finish();

    // Calls `hook` with each child element of the root element as soon as
    // the parser has ended it (never for one that a fault leaves open). The
    // hook may free what the element holds, but never the element itself:
    // the parser goes on from it.
    using ChildHook = void (*)(xmlNode *child, void *data) noexcept;
    void watchRootChildren(ChildHook hook, void *data);

private:
    static void endElement(void *context, const xmlChar *localName, const xmlChar *prefix,
                           const xmlChar *uri) noexcept;

    ParserCtxt parser_;
    ChildHook hook_ = nullptr;
    void *hookData_ = nullptr;
};

// Fetches and parses the feed at `url` (absolute). On success returns the
// document and stores its XPath context in *contextOut; both belong to the
// caller, who releases the context first. Every failure is a level-1 report
// and leaves *contextOut untouched.
XmlDoc parseXML(const char *url, XPathContext *contextOut);

// parseXML through a parser the caller has made for `url` (and watches).
// With `notFound`, a 404 answer is no report: *notFound becomes true and
// the result is null (*contextOut untouched).
XmlDoc parseXML(const char *url, FeedParser &parser, XPathContext *contextOut, bool *notFound = nullptr);

// The write callback of a feed transfer: FeedParser::push on `parser`.
size_t parseChunk(char *data, size_t size, size_t count, void *parser) noexcept;

// The context of `doc` with "_" bound to its default namespace (level 1 on failure).
XPathContext getXPathContext(xmlDoc *doc);

// The default namespace in scope on the document's root element, whatever
// comments, processing instructions or DOCTYPE come before it; null when
// there is none (also for a null document or one without a root element).
xmlNs *findDefaultNs(xmlDoc *doc);

// findDefaultNs; level 1 when there is none.
xmlNs *getDefaultNs(xmlDoc *doc);

// An element `name` in the namespace `ns`: what the name test "_:name"
// selects when "_" is bound to `ns`.
bool isNamed(const xmlNode *node, const xmlChar *ns, const char *name);

// The text of `list` and its following siblings as XPath reads an element's
// text: each text and CDATA node's content in order, entity references
// replaced by their text; other nodes add nothing. Null when none of them
// has text (an empty text node gives ""), or when there is no memory for
// it. Linear in the text, however many nodes it is split into.
XmlText nodeListText(xmlDoc *doc, const xmlNode *list);

// Null when the expression selects no node; level 1 when it cannot be evaluated.
XPathObject XPathQuery(const char *expression, xmlXPathContext *context);

// Text of the first selected node in document order (for an attribute, its
// value), entity and character references replaced; null when nothing is
// selected, the node yields no text, or the result is not a node set.
XmlText XPathSingleResultStr(const char *expression, xmlXPathContext *context);

// `reference` resolved against calibreBaseURL by resolveURL; null when it
// does not resolve.
CText URL(const char *reference);

#include "xml.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <libxml/SAX2.h>
#include <libxml/xmlerror.h>

#include <libxml/xpathInternals.h>

#include "curl.h"
#include "error.h"

const char *calibreBaseURL = nullptr;

namespace {

// Declarations are dropped, so a reference to them is an undeclared entity,
// where the parser stops: no document-controlled expansion (billion laughs,
// quadratic blow-up through the text join) and no external entity.
void ignoreEntityDecl(void *, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) noexcept {}
void ignoreUnparsedEntityDecl(void *, const xmlChar *, const xmlChar *, const xmlChar *, const xmlChar *) noexcept {}

// The first error of the feed being parsed, in a line of ours: libxml2's own
// diagnostics would reach the log without a time stamp.
char feedFaultText[256] = "";
bool feedFaulty = false;

void recordParseError(void *, xmlError *error) noexcept
{
    if (error == nullptr || error->level < XML_ERR_ERROR || feedFaulty)
        return;
    feedFaulty = true;
    const char *message = error->message != nullptr ? error->message : "unknown error";
    size_t length = strlen(message);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == ' '))
        length--;
    snprintf(feedFaultText, sizeof feedFaultText, "line %d: %.*s", error->line, static_cast<int>(length), message);
}

void ignoreGenericError(void *, const char *, ...) noexcept {}

// A push parser for one feed, named `url` in libxml2's diagnostics; null when
// libxml2 has no memory.
ParserCtxt createFeedParser(const char *url)
{
    ParserCtxt parser(xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, url));
    if (!parser)
        return parser;
    // Never XML_PARSE_NOENT or XML_PARSE_DTDLOAD: nothing is substituted or loaded.
    xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET);
    parser->sax->entityDecl = ignoreEntityDecl;
    parser->sax->unparsedEntityDecl = ignoreUnparsedEntityDecl;
    return parser;
}

// Calls take(content) for each piece of text of `list` and its following
// siblings, in order, as xmlNodeListGetString joins them. The parser drops
// entity declarations, so a reference stands for nothing of the document's
// own and this recursion ends at once.
template <typename Take>
void eachTextPiece(xmlDoc *doc, const xmlNode *list, Take &&take)
{
    for (const xmlNode *node = list; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr)
                take(node->content);
        } else if (node->type == XML_ENTITY_REF_NODE) {
            xmlEntity *entity = xmlGetDocEntity(doc, node->name);
            if (entity == nullptr) {
                if (node->content != nullptr)
                    take(node->content);
            } else {
                eachTextPiece(doc, entity->children, take);
            }
        }
    }
}

// The document with its context stored in *contextOut (untouched on failure).
XmlDoc withContext(XmlDoc doc, XPathContext *contextOut)
{
    XPathContext context = getXPathContext(doc.get());
    *contextOut = std::move(context);
    return doc;
}

}  // namespace

void initLibxml()
{
    xmlInitParser();
    xmlSetStructuredErrorFunc(nullptr, recordParseError);
    xmlSetGenericErrorFunc(nullptr, ignoreGenericError);
}

const char *feedFault() { return feedFaulty ? feedFaultText : nullptr; }

FeedParser::FeedParser(const char *url)
{
    feedFaulty = false;
    feedFaultText[0] = '\0';
    parser_ = createFeedParser(url);
    if (!parser_)
        abortCycle("Error: Couldn't create an XML parser for '%s'", visibleText(url).c_str());
}

// The document begun is released with the parser unless it was taken.
FeedParser::~FeedParser() { XmlDoc begun(parser_->myDoc); }

void FeedParser::push(const char *data, size_t length) noexcept
{
    // libcurl hands out at most CURL_MAX_WRITE_SIZE bytes; split anything larger anyway.
    for (size_t done = 0; done < length;) {
        int piece = static_cast<int>(length - done > INT_MAX ? INT_MAX : length - done);
        xmlParseChunk(parser_.get(), data + done, piece, 0);
        done += static_cast<size_t>(piece);
    }
}

XmlDoc FeedParser::finish()
{
    xmlParseChunk(parser_.get(), "", 0, 1);
    // A parser that stopped without an error of its own still says so.
    if (!parser_->wellFormed && !feedFaulty) {
        feedFaulty = true;
        snprintf(feedFaultText, sizeof feedFaultText, "line %d: not well-formed", xmlSAX2GetLineNumber(parser_.get()));
    }
    XmlDoc doc(parser_->myDoc);
    parser_->myDoc = nullptr;
    return doc;
}

void FeedParser::watchRootChildren(ChildHook hook, void *data)
{
    hook_ = hook;
    hookData_ = data;
    parser_->_private = this;
    parser_->sax->endElementNs = endElement;
}

void FeedParser::endElement(void *context, const xmlChar *localName, const xmlChar *prefix,
                            const xmlChar *uri) noexcept
{
    auto *parser = static_cast<xmlParserCtxt *>(context);
    xmlNode *ended = parser->node;
    xmlSAX2EndElementNs(context, localName, prefix, uri);
    auto *self = static_cast<FeedParser *>(parser->_private);
    if (ended != nullptr && ended->type == XML_ELEMENT_NODE && ended->parent != nullptr &&
        ended->parent->parent == reinterpret_cast<xmlNode *>(parser->myDoc))
        self->hook_(ended, self->hookData_);
}

size_t parseChunk(char *data, size_t size, size_t count, void *parser) noexcept
{
    size_t length = size * count;
    static_cast<FeedParser *>(parser)->push(data, length);
    return length;
}

XmlDoc parseXML(const char *url, XPathContext *contextOut)
{
    FeedParser parser(url);
    return parseXML(url, parser, contextOut);
}

XmlDoc parseXML(const char *url, FeedParser &parser, XPathContext *contextOut, bool *notFound)
{
    CURLcode result = performTransfer(url, parseChunk, &parser);
    long status = 0;
    if (notFound != nullptr && result == CURLE_OK &&
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 404) {
        *notFound = true;
        return nullptr;
    }
    judgeTransfer(result, url);
    return withContext(parser.finish(), contextOut);
}

XmlDoc parseFeed(const char *bytes, size_t length, const char *url, XPathContext *contextOut)
{
    FeedParser parser(url);
    parser.push(bytes, length);
    return withContext(parser.finish(), contextOut);
}

xmlNs *findDefaultNs(xmlDoc *doc)
{
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    return root != nullptr ? xmlSearchNs(doc, root, nullptr) : nullptr;
}

xmlNs *getDefaultNs(xmlDoc *doc)
{
    xmlNs *ns = findDefaultNs(doc);
    if (ns == nullptr)
        abortCycle("Error: Couldn't find a default namespace");
    return ns;
}

bool isNamed(const xmlNode *node, const xmlChar *ns, const char *name)
{
    return node->type == XML_ELEMENT_NODE && node->ns != nullptr && xmlStrEqual(node->ns->href, ns) &&
           xmlStrEqual(node->name, asXml(name));
}

XmlText nodeListText(xmlDoc *doc, const xmlNode *list)
{
    // Measured first, then copied into one block: xmlNodeListGetString
    // appends node by node with xmlStrcat, quadratic in a text that comments
    // split into many nodes.
    size_t length = 0;
    bool any = false;
    eachTextPiece(doc, list, [&](const xmlChar *piece) {
        length += strlen(asChars(piece));
        any = true;
    });
    if (!any)
        return nullptr;
    XmlText text(static_cast<xmlChar *>(xmlMalloc(length + 1)));
    if (!text)
        return nullptr;
    xmlChar *end = text.get();
    eachTextPiece(doc, list, [&](const xmlChar *piece) {
        size_t size = strlen(asChars(piece));
        memcpy(end, piece, size);
        end += size;
    });
    *end = '\0';
    return text;
}

XPathContext getXPathContext(xmlDoc *doc)
{
    XPathContext context(xmlXPathNewContext(doc));
    if (!context)
        abortCycle("Error: Couldn't get an XPath context");
    xmlNs *ns = getDefaultNs(doc);
    if (xmlXPathRegisterNs(context.get(), asXml("_"), ns->href) == -1)
        abortCycle("Error: Couldn't rename the default namespace");
    return context;
}

XPathObject XPathQuery(const char *expression, xmlXPathContext *context)
{
    XPathObject result(xmlXPathEvalExpression(asXml(expression), context));
    if (!result)
        abortCycle("XPathExpression '%s' returned NULL", expression);
    if (result->type == XPATH_NODESET &&
        (result->nodesetval == nullptr || result->nodesetval->nodeNr == 0 || result->nodesetval->nodeTab == nullptr))
        return nullptr;
    return result;
}

XmlText XPathSingleResultStr(const char *expression, xmlXPathContext *context)
{
    XPathObject result = XPathQuery(expression, context);
    if (!result || result->type != XPATH_NODESET)
        return nullptr;
    xmlNode *node = result->nodesetval->nodeTab[0];
    // A namespace node is an xmlNs in disguise: it has no children to read.
    if (node == nullptr || node->type == XML_NAMESPACE_DECL)
        return nullptr;
    xmlNode *list = node->type == XML_ATTRIBUTE_NODE ? node->children : node;
    return nodeListText(context->doc, list);
}

CText URL(const char *reference)
{
    // Resolved by the parser that makes the request: where two parsers read
    // a link differently, it can lead to a host nobody named.
    return resolveURL(calibreBaseURL, reference);
}

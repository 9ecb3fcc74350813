// Owners of libxml2's objects and texts, and the casts between its bytes and
// C's characters.
#pragma once

#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

// Each deleter passes its pointer to the libxml2 call that releases that kind of object, so the
// aliases below free what they own when they go out of scope or are reset. The unique_ptr skips
// the deleter for null, so a failed libxml2 call may be stored as it is.
struct FreeXmlDoc {
    void operator()(xmlDoc *doc) const noexcept { xmlFreeDoc(doc); }
};
struct FreeXPathContext {
    void operator()(xmlXPathContext *ctx) const noexcept { xmlXPathFreeContext(ctx); }
};
struct FreeXPathObject {
    void operator()(xmlXPathObject *obj) const noexcept { xmlXPathFreeObject(obj); }
};
struct FreeParserCtxt {
    void operator()(xmlParserCtxt *ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};
struct FreeXmlText {
    void operator()(xmlChar *text) const noexcept { xmlFree(text); }
};

using XmlDoc = std::unique_ptr<xmlDoc, FreeXmlDoc>;
using XPathContext = std::unique_ptr<xmlXPathContext, FreeXPathContext>;
using XPathObject = std::unique_ptr<xmlXPathObject, FreeXPathObject>;
using ParserCtxt = std::unique_ptr<xmlParserCtxt, FreeParserCtxt>;
using XmlText = std::unique_ptr<xmlChar, FreeXmlText>;  // texts from libxml2

// Only the pointer type changes: nothing is copied, and the caller's owner must outlive the
// result.
inline const char *asChars(const xmlChar *text) { return reinterpret_cast<const char *>(text); }
inline const xmlChar *asXml(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

// Feed documents: fetched over the session, push-parsed as they arrive,
// queried with XPath where "_" is the feed's default namespace.
#pragma once

#include "handles.h"

// The catalogue's base URL (config.url), set once at start-up.
extern const char *calibreBaseURL;

void initLibxml();

// Fetches and parses the feed at `url`. On success returns the document and
// stores its XPath context in *contextOut; every failure is a level-1 report.
// Release the context before the document.
XmlDoc parseXML(const char *url, XPathContext *contextOut);

// The context of `doc` with "_" bound to its default namespace (level 1 on failure).
XPathContext getXPathContext(xmlDoc *doc);

// Null when the expression selects no node; level 1 when it cannot be evaluated.
XPathObject XPathQuery(const char *expression, xmlXPathContext *context);

// Text of the first selected node (an attribute's value for "@..."), or null.
XmlText XPathSingleResultStr(const char *expression, xmlXPathContext *context);

// `reference` resolved against calibreBaseURL; null when it cannot be built.
CText URL(const char *reference);

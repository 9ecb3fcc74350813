// Navigation of the catalogue: last-updated time, the newest-first feed, paging.
#pragma once

#include <ctime>
#include <string>

#include "handles.h"
#include "xmlhandles.h"

// The root feed's last-updated moment in seconds since the epoch, its zone
// offset applied. 0 (with a level-2 report) when the feed has no time or it
// does not parse; -1 when the moment cannot be represented.
time_t getFeedLastUpdatedTime(xmlDoc *doc, xmlXPathContext *context);

// The root feed for `url` (config.url), relative to it: "/opds" for a
// server at the root; "<path>/opds" for one behind a reverse proxy's path (a
// path that ends in "/opds" already is used as it is); the query kept, so
// "?library_id=..." reaches another library.
std::string rootFeedReference(const char *url);

// A Calibre search as one path segment that Calibre decodes (as a form
// value) back into `search`: a blank becomes "+", the letters, digits and
// "-._~!$&'()*,;=:@" stay, every other byte (a "+", "/", "%", "#", "?",
// quotes, non-ASCII) is percent-encoded.
std::string searchSegment(const char *search);

// The search feed for `search` (config.only) under `url` (config.url),
// relative to it: rootFeedReference's path, "/search/", searchSegment, and
// the query kept.
std::string searchFeedReference(const char *url, const char *search);

// The root feed that parseXML or parseFeed has just made of what was
// fetched for `url`, read as a cycle reads it: level 1 when it is not
// well-formed, else its last-updated time (getFeedLastUpdatedTime).
time_t readRootFeed(const char *url, xmlDoc *doc, xmlXPathContext *context);

// The href, as written (not resolved), of the first link of the first root
// entry titled exactly "By Newest" that has one. Without such an entry
// (Calibre titles them in its interface language: "Von Neue", "Par Le plus
// récent"), the first link of the root's entries whose path, before any
// query or fragment, ends in Calibre's newest-first list
// "/opds/navcatalog/4f6e6577657374". Null, without a report, when there is
// neither. One walk over the root's entries.
XmlText findFeedByNewestURI(xmlXPathContext *context);

// findFeedByNewestURI; level 3 when there is none.
XmlText getFeedByNewestURI(xmlDoc *doc, xmlXPathContext *context);

// The next page's absolute URL, or null on the last page; no report.
CText getNextURL(xmlXPathContext *context);

// The offset= parameter that follows a "?" in an href; level 1 when there is
// none. Values beyond an int are clamped.
int getOffset(const char *text);

// Upper bound on the entries of the whole newest-first feed, from its first
// page: next offset + last offset + 1, or 30 without a next link. Level 1
// without a last link. Clamped to INT_MAX.
int getNumBooks(xmlXPathContext *context);

// Removes the colon of a 25-character time's zone offset ("+05:00" -> "+0500").
void mungLastUpdatedString(char *text);

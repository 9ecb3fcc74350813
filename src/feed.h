// Navigation of the catalogue: last-updated time, the newest-first feed, paging.
#pragma once

#include <ctime>

#include "handles.h"

// The feed's last-updated moment in seconds since the epoch; 0 (with a
// level-2 report) when it has none or it does not parse.
time_t getFeedLastUpdatedTime(xmlDoc *doc, xmlXPathContext *context);

// The href of the "By Newest" entry, as written. Level 3 when there is none.
XmlText getFeedByNewestURI(xmlDoc *doc, xmlXPathContext *context);

// The next page's absolute URL, or null on the last page.
CText getNextURL(xmlXPathContext *context);

// The offset= parameter of an href; level 1 when it has none.
int getOffset(const char *text);

// Upper bound on the entries of the whole newest-first feed, from its first page.
int getNumBooks(xmlXPathContext *context);

// Removes the colon of a 25-character time's zone offset ("+05:00" -> "+0500").
void mungLastUpdatedString(char *text);

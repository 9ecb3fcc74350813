// The harvest: the newest-first feed walked page by page into books.
#pragma once

#include <libxml/tree.h>
#include <vector>

#include "books.h"
#include "xml.h"

// The state of one harvest, page after page. `books.count` covers every
// allocated slot while it runs (unfilled slots are zero, so freeBooks is
// safe on them), so an abandoned harvest releases all it gathered.
struct Harvest {
    BookList books;
    int index = 0;     // the current book
    int run = 0;       // known books in a row, across pages
    bool stop = false; // config.stopafteroldbooks reached

    // The current page: the element the current book's nodes hang from, as
    // the page's entry number and the author's number in it (-1: the entry
    // itself). Numbers, not pointers, as an entry may be freed once read.
    bool pageBegun = false;
    long entries = 0;
    long parentEntry = 0;
    int parentAuthor = -1;

    // Allocates the first slots for `capacity` books.
    void begin(int capacity);
    // Grows the slots to `capacity` books (at most as many as begin allocates).
    void reserve(int capacity);
    // Hands the filled slots over to `list`, replacing what it held.
    void finish(BookList *list);
};

// The XPath form of what selectEntryNodes selects, in the same order: the
// entries' id, title, first author names and acquisition links. The walk is
// held to it by the tests; XPath merges this union in quadratic time.
inline constexpr const char *entryQuery =
    "/_:feed/_:entry/_:id"
    " | /_:feed/_:entry/_:title"
    " | /_:feed/_:entry/_:author/_:name[1]"
    " | /_:feed/_:entry/_:link[@rel='http://opds-spec.org/acquisition']";

// The nodes a page's entries are read from, in document order: of each
// feed/entry (in the namespace that getDefaultNs gives, as "_" in queries)
// its id, title, the first name of each author and the links whose rel is
// exactly the acquisition relation. Level 1 (getDefaultNs) without that
// namespace. One walk over the feed's children and theirs.
std::vector<xmlNode *> selectEntryNodes(xmlDoc *doc);

// Groups the entry nodes of the page `doc` into books of `harvest` and
// closes the page's last book. A page without them contributes no book.
// Level 1 as selectEntryNodes.
void harvestPage(xmlDoc *doc, Harvest *harvest);

// Has `parser` harvest each entry of its page into `harvest` as soon as the
// entry has ended, and free all the entry held but its element: a page costs
// its books, not its tree. harvestPage on the document then takes what is
// left (an entry that a fault left open) and closes the page; the books are
// those harvestPage alone would give.
void harvestWhileParsing(FeedParser &parser, Harvest *harvest);

// How a walk ended. Only a walk that saw the whole set may count a book as
// gone from it, or settle a search until its next due walk.
struct WalkEnd {
    bool answered = false;      // the walk returned: every page answered (a fault jumps out of it)
    bool wellFormed = false;    // no page had a parse fault
    bool chainEnded = false;    // the last page had no `next` link
    bool stoppedEarly = false;  // stopafteroldbooks, or the bound on a circular chain
    bool notFound = false;      // the first page was a 404 taken as an answer: nothing walked
};

// The one judgement of "this walk saw the whole set": answered, every page
// well-formed, the chain ended, no early stop, not a 404. Inline, so that
// the removal, which the harvest's known-book set links below it, judges by
// it too.
inline bool walkIsComplete(const WalkEnd &end)
{
    return end.answered && end.wellFormed && end.chainEnded && !end.stoppedEarly && !end.notFound;
}

// Walks the feed from `url` (newest first, or a search) into `list`; returns
// the number of books. `list` is replaced only when the walk finishes: a
// level-1 report on the way leaves it as it was and releases everything
// gathered. A page that is not well-formed keeps its entries before the
// fault, with a level-2 report. *end (when given) tells how the walk ended.
// With `notFoundAnswers` (a search), a 404 on the first page is no report:
// `list` is emptied, 0 returned, end->notFound set.
int getBooks(const char *url, BookList *list, WalkEnd *end = nullptr, bool notFoundAnswers = false);

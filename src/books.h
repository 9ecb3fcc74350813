// The book list harvest and the downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <libxml/xmlstring.h>
#include <libxml/xpath.h>
#include <uuid/uuid.h>
#include <vector>

#include "handles.h"
#include "xml.h"

struct BookLink {
    xmlChar *type;   // null when the link has no type
    xmlChar *href;   // as written in the feed; null when absent
    int64_t length;  // the file's size in bytes by its length attribute; -1 when not given
};

// One catalogue entry. Texts come from libxml2 (xmlFree); `links` from reallocOrDie.
struct Book {
    xmlChar *title;   // null when the entry has none
    xmlChar *author;  // the last author name; null when none
    uuid_t uuid;      // all zero until an id has been parsed
    int onDevice;     // uuid was in the known-book set when the id was read
    unsigned linkCount;
    BookLink *links;  // the acquisition links in document order; null while linkCount is 0
};

// Releases `count` books and the array; null does nothing.
void freeBooks(Book *list, int count);

// Owns a harvest array; releases it with freeBooks.
class BookList {
public:
    BookList() = default;
    BookList(const BookList &) = delete;
    BookList &operator=(const BookList &) = delete;
    ~BookList() { reset(); }

    Book *books = nullptr;
    int count = 0;      // filled slots
    int capacity = 0;   // allocated slots, all zero beyond `count`

    void reset()
    {
        freeBooks(books, count);
        books = nullptr;
        count = capacity = 0;
    }
};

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

// Walks the newest-first feed from `url` into `list`; returns the number of
// books. `list` is replaced only when the walk finishes: a level-1 report on
// the way leaves it as it was and releases everything gathered. A page that
// is not well-formed keeps its entries before the fault, with a level-2
// report, and makes *whole false (when given).
int getBooks(const char *url, BookList *list, bool *whole = nullptr);

struct KnownFormat {
    const char *mimeType;
    const char *extension;
};

// Most preferred first: the order of config.formats by default.
extern const KnownFormat knownFormats[6];

// The other types a Calibre server offers and the extensions their files are
// saved with; a type in neither table is saved with "___".
extern const KnownFormat otherFileTypes[16];

// Remembers the file system config.booksdir is on; for start-up, right after
// the settings were read from that storage. Until then, and when the folder
// cannot be looked at, nothing is checked.
void noteBooksStorage();

// Starts a cycle's bookkeeping: which books were tried, how many arrived.
void beginDownloadCycle();

// Books placed (or found present) since beginDownloadCycle.
int arrivedThisCycle();

// True when this cycle left books for the next walk to look at: one listed
// without an acquisition link, first seen so in this run (its file may be on
// its way), or books not asked for once a busy server ended the fetching.
bool booksToLookAtAgain();

// Downloads every book not on the device and not tried yet in this cycle;
// returns how many were downloaded. Books go in batches of 3 seconds of
// transfers (at most 256 books): fetched to their temporaries (each closed
// once its write-back has started, so only the file being transferred is
// open), made durable together, renamed, their folders' names made durable,
// the refresh they need owed (oweRefresh), then recorded with one append and
// one flush, so a power cut costs at most one batch's transfers. A book whose
// own transfer fails (an HTTP status, the config.timeout limit) is reported,
// counted in *failures, kept for retryFailedBooks, and the next book goes
// on; so is a book that does not fit the storage (below). Any other failure
// ends the cycle (level 1) as before, once the books fetched before it are in
// place and recorded (unless the storage is gone). A busy server's answer
// (429, or 503 with a Retry-After) fails that book alike and ends the
// fetching for the cycle: this call and later ones in it ask for nothing more.
//
// A book whose size (the acquisition link's length, or the answer's
// Content-Length, checked before a byte of it is written) exceeds
// fetchRoom().forBooks is not fetched; one that meets a full storage on the
// way loses its temporary the same way. Either is named in one level-2 line
// with the size it needs and the room there is, and is tried again (no
// earlier) once the room has grown to the size it was refused for.
int downloadBooks(Book *list, int count, int *failures = nullptr);

// What the storage of config.booksdir holds free for books: statvfs's free
// bytes less what is kept free for Nickel (keptFree). `known` is false when
// the folder cannot be looked at; nothing is then checked.
struct Room {
    bool known;
    uint64_t free;
    uint64_t kept;
    uint64_t forBooks;  // free - kept, 0 when that is less
};
Room fetchRoom();

// The bytes kept free on a storage of `total` bytes: config.keepfree kB
// when it is 0 or more; otherwise the larger of 20 MB and 2 % of it.
uint64_t keptFree(uint64_t total);

// The clock of a batch's time bound; tests set their own.
using BatchClock = std::chrono::steady_clock::time_point (*)();
extern BatchClock batchClock;

// Tries again the books whose own transfer failed in earlier cycles, unless
// they arrived or were tried in this cycle; like downloadBooks. A failure
// that ends the cycle keeps those not yet arrived for the next one.
int retryFailedBooks(int *failures);

// Books waiting for such a retry.
int failedBookCount();

// Forgets them (the service never does; tests and benchmarks start afresh).
void clearFailedBooks();

// Downloads one book into config.booksdir and records it, a batch of its
// own; returns 1, or 0 when the book offers nothing to fetch or does not fit
// the storage (skipped with a level-2 report).
// When a book of the same name is there already with the very same bytes,
// it is recorded and no numbered copy is made. Level 1 when the storage of
// config.booksdir is no longer the one of start-up.
int downloadBook(Book *book);

// The href of the most preferred link by config.formats (the first in the
// feed among equals), the extension through `extension`. Without one of
// those, the first link of a type in either table; without that, a level-2
// warning, the first link and "___". Null when the book has no link.
const xmlChar *chooseBestFormat(const Book *book, const char **extension);

// Replaces, from `text` to its end, the characters that file names on the
// reader cannot hold: " * / : < > ? \ | and the control characters, C0, DEL
// and C1 (U+0080 to U+009F in UTF-8). Each is one character and becomes one
// `replacement`, so a C1 control's two bytes shorten the text by one.
void replaceNonFileCharacters(char *text, char replacement);

// A download's destination: config.booksdir "/" author "/" title ["(copy)"] "." extension.
struct BookPath {
    CText path;
    size_t folderLength;  // path[0, folderLength) is the author folder
};

// Builds the destination with each component made fit for the reader's FAT
// storage: invalid UTF-8 and unsafe characters replaced, blanks at both ends
// trimmed, leading dots replaced, trailing dots of the folder removed, at most 255 bytes cut
// on a UTF-8 boundary (the extension and the " (copy)" suffix kept); a name
// that this empties becomes "_" (so "." and ".." stay inside booksdir); an
// empty author puts the file into booksdir itself. `copy` 1 has no suffix.
BookPath buildBookPath(const char *author, const char *title, const char *extension, unsigned copy);

// The destination of `book` saved with `extension`: buildBookPath of its
// author and title, "Unknown" and "Untitled" standing for none (and for an
// empty title, which would make a hidden file).
BookPath bookDestination(const Book *book, const char *extension, unsigned copy);

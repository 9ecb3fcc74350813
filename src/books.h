// The book list harvest and the downloads.
#pragma once

#include <libxml/xmlstring.h>
#include <uuid/uuid.h>

struct BookLink {
    xmlChar *type;  // null when the link has no type
    xmlChar *href;  // as written in the feed; null when absent
};

struct Book {
    xmlChar *title;
    xmlChar *author;
    uuid_t uuid;  // all zero until an id has been parsed
    int onDevice;
    unsigned linkCount;
    BookLink *links;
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
    int capacity = 0;   // allocated slots

    void reset()
    {
        freeBooks(books, count);
        books = nullptr;
        count = capacity = 0;
    }
};

struct KnownFormat {
    const char *mimeType;
    const char *extension;
};

// Most preferred first.
extern const KnownFormat knownFormats[6];

// Walks the newest-first feed from `url` into `list`; returns the number of books.
int getBooks(const char *url, BookList *list);

// Downloads every book not on the device; returns how many were downloaded.
int downloadBooks(Book *list, int count);
int downloadBook(Book *book);

// The href of the most preferred link; the extension through `extension`.
const xmlChar *chooseBestFormat(const Book *book, const char **extension);

// Replaces the characters unsafe in file names, from `text` to its end.
void replaceNonFileCharacters(char *text, char replacement);

// A catalogue entry as the harvest gives it and the downloads take it.
#pragma once

#include <cstdint>
#include <string>
#include <libxml/xmlstring.h>
#include <uuid/uuid.h>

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

// How a book is named in its reports: its title made visible, or its UUID.
std::string describeBook(const Book *book);

#include "books.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/globals.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlstring.h>

#include "handles.h"
#include "xmlhandles.h"

namespace {

// The blocks libxml2's allocators hand out and take back while a test holds
// them; what freeBooks misses of the texts is seen here, the arrays (plain
// malloc) by the sanitizer build's leak checker.
class CountedXmlMemory {
public:
    CountedXmlMemory()
    {
        xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
        live = 0;
        xmlMemSetup(countedFree, countedMalloc, countedRealloc, countedStrdup);
    }
    ~CountedXmlMemory() { xmlMemSetup(free_, malloc_, realloc_, strdup_); }
    CountedXmlMemory(const CountedXmlMemory &) = delete;
    CountedXmlMemory &operator=(const CountedXmlMemory &) = delete;

    static inline long live = 0;

private:
    static void countedFree(void *block)
    {
        if (block != nullptr)
            live--;
        free(block);
    }
    static void *countedMalloc(size_t size)
    {
        live++;
        return malloc(size);
    }
    static void *countedRealloc(void *block, size_t size)
    {
        if (block == nullptr)
            live++;
        return realloc(block, size);
    }
    static char *countedStrdup(const char *text)
    {
        live++;
        return strdup(text);
    }

    xmlFreeFunc free_ = nullptr;
    xmlMallocFunc malloc_ = nullptr;
    xmlReallocFunc realloc_ = nullptr;
    xmlStrdupFunc strdup_ = nullptr;
};

TEST(BookList, FreeBooksReleasesEveryTextAndAcceptsNullAndEmpty)
{
    CountedXmlMemory memory;
    constexpr int count = 3;
    BookList list;
    list.books = static_cast<Book *>(calloc(count + 1, sizeof(Book)));  // one slot left unfilled
    list.count = count + 1;
    list.capacity = count + 1;
    for (int i = 0; i < count; i++) {
        Book &book = list.books[i];
        std::string n = std::to_string(i);
        book.title = xmlStrdup(asXml(("Title " + n).c_str()));
        // A book without an author, and a link without a type, hold nulls.
        book.author = i == 1 ? nullptr : xmlStrdup(asXml(("Author " + n).c_str()));
        book.linkCount = 2;
        book.links = static_cast<BookLink *>(calloc(2, sizeof(BookLink)));
        book.links[0] = {xmlStrdup(asXml("application/epub+zip")), xmlStrdup(asXml(("/get/epub/" + n).c_str())), -1};
        book.links[1] = {nullptr, xmlStrdup(asXml(("/get/pdf/" + n).c_str())), 10};
    }
    EXPECT_EQ(CountedXmlMemory::live, count * 5 - 1);
    list.reset();
    EXPECT_EQ(CountedXmlMemory::live, 0) << "every title, author, type and href released";
    EXPECT_EQ(list.books, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 0);

    // Nothing to release; the empty array itself is released (leak checker).
    freeBooks(nullptr, 5);
    freeBooks(static_cast<Book *>(calloc(4, sizeof(Book))), 0);
    EXPECT_EQ(CountedXmlMemory::live, 0);
}

}  // namespace

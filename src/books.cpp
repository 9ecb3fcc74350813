/*
 * Frees each book's libxml2 texts with xmlFree and the link and book arrays with free, innermost
 * first, and names a book by its title or, without one, its UUID.
 */
#include "books.h"

#include <cstdlib>
#include <string>

#include <libxml/globals.h>

#include "error.h"
#include "handles.h"
#include "xmlhandles.h"

namespace {

void freeText(xmlChar *text)
{
    if (text != nullptr)
        xmlFree(text);
}

}  // namespace

void freeBooks(Book *list, int count)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        Book &book = list[i];
        freeText(book.title);
        freeText(book.author);
        for (unsigned l = 0; l < book.linkCount; l++) {
            freeText(book.links[l].type);
            freeText(book.links[l].href);
        }
        free(book.links);
    }
    free(list);
}

std::string describeBook(const Book *book)
{
    if (book->title != nullptr)
        return visibleText(asChars(book->title));
    // A UUID prints as 36 characters, plus the terminating NUL.
    char text[37];
    uuid_unparse_lower(book->uuid, text);
    return text;
}

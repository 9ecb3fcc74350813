#include "books.h"

#include "books_support.h"

namespace {


using namespace testsupport;
namespace fs = std::filesystem;

TEST(BookPage, FreeBooksAcceptsNullAndEmpty)
{
    freeBooks(nullptr, 5);
    freeBooks(static_cast<Book *>(calloc(4, sizeof(Book))), 0);
}

}  // namespace

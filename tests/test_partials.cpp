#include "partials.h"

#include "books_support.h"

namespace {

using namespace testsupport;

class Partials : public BooksTest {
protected:
    void SetUp() override
    {
        BooksTest::SetUp();
        resetPartials();
    }
    void TearDown() override
    {
        resetPartials();
        BooksTest::TearDown();
    }
    uuid_t &uuid(int n)
    {
        uuid_parse(uuidText(n).c_str(), uuids_[n]);
        return uuids_[n];
    }
    // Book n's temporary, recorded and made as a transfer makes it.
    std::string temporary(int n)
    {
        std::string path = booksdir_ + "/A/.Book " + std::to_string(n) + ".epub.part";
        beginPartial(uuid(n), path);
        writeFile(path, "part");
        return path;
    }

    uuid_t uuids_[8];
};

TEST_F(Partials, TheFileReadsBackAndAnythingElseIsRefused)
{
    PartialsState state;
    state.boot = "boot-1";
    uuid_parse(uuidText(1).c_str(), state.records.emplace_back().uuid.data());
    state.records[0] = {state.records[0].uuid, 1500, "\"v1\"", "/books/A/.Title\twith a tab.epub.part"};
    uuid_parse(uuidText(2).c_str(), state.records.emplace_back().uuid.data());
    state.records[1].path = "/books/B/.Other.epub.part";
    std::string text = formatPartials(state);
    PartialsState read;
    std::string why;
    ASSERT_TRUE(parsePartials(text, read, why)) << why;
    EXPECT_EQ(formatPartials(read), text);
    EXPECT_EQ(read.records[0].path, "/books/A/.Title\twith a tab.epub.part");
    EXPECT_EQ(read.records[1].etag, "");

    // The lines appended since: a later line of a book replaces its record,
    // a gone line ends it, a line a power cut tore is left out.
    std::string appended = text + "part\t" + uuidText(1) + "\t3000\t\"v1\"\t/books/A/.Title.epub.part\n" + "gone\t" +
                           uuidText(2) + "\n" + "part\t" + uuidText(3) + "\t0\t\t/books/C/.Torn";
    ASSERT_TRUE(parsePartials(appended, read, why)) << why;
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].flushed, 3000u);
    EXPECT_EQ(read.records[0].path, "/books/A/.Title.epub.part");

    for (const std::string &bad :
         {std::string(""), std::string("tomewick partials 2\nboot\tx\n"), std::string("tomewick partials 1\n"),
          std::string("tomewick partials 1"), std::string("tomewick partials 1\nboot\tx\npart\tnot-a-uuid\t0\t\t/p\n"),
          "tomewick partials 1\nboot\tx\ngone\t" + uuidText(1) + "x\n",
          "tomewick partials 1\nboot\tx\npart\t" + uuidText(1) + "\t-1\t\t/p\n",
          "tomewick partials 1\nboot\tx\npart\t" + uuidText(1) + "\t0\t\trelative\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parsePartials(bad, read, why));
    }
}

TEST_F(Partials, AfterACompleteWalkOnlyTheTemporariesOfBooksStillWantedStay)
{
    fs::create_directory(booksdir_ + "/A");
    std::string wanted = temporary(1);
    std::string arrived = temporary(2);  // on the reader meanwhile (another name, Calibre over USB)
    std::string gone = temporary(3);     // left the catalogue
    std::string deleted = temporary(4);  // the owner deleted the temporary
    fs::remove(deleted);
    // A record that names what is not a temporary of the daemon's: never touched.
    std::string book = booksdir_ + "/A/Book 5.epub";
    writeFile(book, "a book");
    beginPartial(uuid(5), book);
    std::string outside = dir_.file(".Book 6.epub.part");
    writeFile(outside, "elsewhere");
    beginPartial(uuid(6), outside);
    pushUUID(&uuidsOnDevice, uuid(2));

    std::vector<Book> walk(5);
    const int listed[] = {1, 2, 4, 5, 6};
    for (int i = 0; i < 5; i++)
        uuid_copy(walk[i].uuid, uuid(listed[i]));
    WalkEnd incomplete{true, true, false, false};
    EXPECT_EQ(removeUnwantedPartials(walk.data(), 5, incomplete, nullptr), 0);
    EXPECT_TRUE(exists(gone)) << "a walk that did not see everything removes nothing";
    EXPECT_EQ(partialsState().records.size(), 6u);

    WalkEnd complete{true, true, true, false};
    EXPECT_EQ(removeUnwantedPartials(walk.data(), 5, complete, nullptr), 2);
    EXPECT_TRUE(exists(wanted));
    EXPECT_FALSE(exists(arrived));
    EXPECT_FALSE(exists(gone));
    EXPECT_EQ(readFile(book), "a book");
    EXPECT_EQ(readFile(outside), "elsewhere");
    ASSERT_EQ(partialsState().records.size(), 1u) << "only the wanted one's record stays";
    EXPECT_EQ(partialsState().records[0].path, wanted);

    // What is recorded is on disk, and read back as it was.
    loadPartials(nullptr);
    ASSERT_EQ(partialsState().records.size(), 1u);
    EXPECT_EQ(partialsState().records[0].path, wanted);
}

TEST_F(Partials, AnotherNameForTheSameBookTakesItsTemporaryAlong)
{
    fs::create_directory(booksdir_ + "/A");
    std::string old = temporary(1);
    std::string renamed = booksdir_ + "/A/.Book 1, retitled.epub.part";
    beginPartial(uuid(1), renamed);
    EXPECT_FALSE(exists(old));
    ASSERT_EQ(partialsState().records.size(), 1u);
    EXPECT_EQ(partialsState().records[0].path, renamed);

    // Another book's new file at that name replaces it: one record per path.
    beginPartial(uuid(2), renamed);
    ASSERT_EQ(partialsState().records.size(), 1u);
    EXPECT_EQ(uuid_compare(partialsState().records[0].uuid.data(), uuid(2)), 0);

    forgetPartial(uuid(2));
    EXPECT_FALSE(exists(partialsPath())) << "no temporary, no file";
}

}  // namespace

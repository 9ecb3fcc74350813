// The removal's records: the state file's format, a damaged file keeping
// every book, an interrupted removal finished or rolled back, and the checks
// that keep a book.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "error.h"
#include "keyedhash.h"
#include "placed.h"
#include "support.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

UuidBytes uuidOf(const char *text)
{
    UuidBytes uuid;
    EXPECT_EQ(uuid_parse(text, uuid.data()), 0);
    return uuid;
}

const char *const first = "11111111-2222-4333-8444-555555555555";
const char *const second = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The tests of a removal put records on disk, take them in with loadPlaced and then call
// removeGoneBooks, so they go the way of a daemon that was restarted between two walks.
class PlacedTest : public ::testing::Test {
protected:
    // config keeps bare pointers into this fixture's strings, so these must not change while a
    // test runs. Removal is switched on because with "no" loadPlaced takes nothing in; a
    // removelimit of 0 leaves the limit to the built-in rule.
    void SetUp() override
    {
        clearError();
        config.downloadedbooksfile = downloaded.c_str();
        config.booksdir = books.c_str();
        config.remove = "yes";
        config.removelimit = 0;
        mkdir(books.c_str(), 0755);
        resetPlaced();
    }
    void TearDown() override
    {
        config.remove = "no";
        resetPlaced();
        clearError();
    }

    // A book on the storage under "Author/<name>" and its record.
    PlacedBook place(const char *uuid, const std::string &name, const std::string &bytes)
    {
        std::string folder = books + "/Author";
        mkdir(folder.c_str(), 0755);
        PlacedBook book;
        book.uuid = uuidOf(uuid);
        book.path = folder + "/" + name;
        // The length of the path up to the folder, without the slash before the name: 9 for
        // /b/Author/X.epub.
        book.folderLength = folder.size();
        writeFile(book.path, bytes);
        // Hashed with the key in memory at this moment. A state written to disk needs the same
        // key, or the hash no longer fits the book's bytes after loading.
        KeyedHasher hasher(placedState().key);
        hasher.absorb(bytes.data(), bytes.size());
        book.size = bytes.size();
        book.hash = hasher.finish();
        book.instance = "instance-1";
        book.library = "library";
        return book;
    }

    // Goes round the module: the records in memory stay as they were until loadPlaced reads the
    // file.
    void writeState(const PlacedState &state) { writeFile(placedStatePath(), formatPlaced(state)); }

    TempDir dir;
    std::string downloaded = dir.file("downloaded");
    std::string books = dir.file("books");
};

TEST_F(PlacedTest, TheFormatReadsBackAsWritten)
{
    PlacedState state;
    memset(state.key, 0xab, sizeof state.key);
    PlacedBook book = place(first, "A Book.epub", "bytes");
    book.misses = 1;
    book.removing = true;
    state.books.push_back(book);
    state.removed.push_back(uuidOf(second));

    std::string text = formatPlaced(state);
    EXPECT_EQ(text.substr(0, text.find('\n')), "tomewick placed 1");
    EXPECT_NE(text.find("\nkey\tabababababababababababababababab\n"), std::string::npos);
    EXPECT_NE(text.find("\nremoved\taaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\n"), std::string::npos);

    PlacedState read;
    std::string why;
    ASSERT_TRUE(parsePlaced(text, read, why)) << why;
    ASSERT_EQ(read.books.size(), 1u);
    const PlacedBook &back = read.books[0];
    EXPECT_EQ(back.uuid, book.uuid);
    EXPECT_EQ(back.path, book.path);
    EXPECT_EQ(back.folderLength, book.folderLength);
    EXPECT_EQ(back.size, 5u);
    EXPECT_EQ(back.hash, book.hash);
    EXPECT_EQ(back.misses, 1);
    EXPECT_TRUE(back.removing);
    EXPECT_EQ(back.instance, "instance-1");
    EXPECT_EQ(back.library, "library");
    EXPECT_EQ(read.removed, state.removed);
    EXPECT_EQ(memcmp(read.key, state.key, 16), 0);
    // A path with blanks is the last field, whole.
    state.books[0].path = books + "/Author/A book with blanks.epub";
    // read still holds the first result, with another path at index 0, so this passes only if
    // parsePlaced replaces the old records instead of adding to them.
    ASSERT_TRUE(parsePlaced(formatPlaced(state), read, why)) << why;
    EXPECT_EQ(read.books[0].path, state.books[0].path);
}

// Each text has to be refused as a whole and with a reason. parsePlaced does not skip a bad line
// and go on, since a removal working from half a state would act on wrong records.
TEST_F(PlacedTest, AnythingButTheWrittenFormatIsRefused)
{
    PlacedState state;
    state.books.push_back(place(first, "A.epub", "x"));
    std::string good = formatPlaced(state);
    std::string key = "tomewick placed 1\nkey\t" + std::string(32, '0') + "\n";
    // The fields are uuid, size, hash, misses, removing, folder length, instance, library and
    // path. This text stops after removing and the cases add the rest. A folder length of 9 is
    // refused there because the path /a has only two characters.
    const std::string book = "book\t11111111-2222-4333-8444-555555555555\t1\t0000000000000001\t0\t0\t";
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another header", "tomewick placed 2\n" + good.substr(good.find('\n') + 1)},
        {"a cut last line", good.substr(0, good.size() - 1)},
        {"no key", "tomewick placed 1\n"},
        {"a short key", "tomewick placed 1\nkey\t00\n"},
        {"a bad uuid", key + "removed\tnot-a-uuid\n"},
        {"a bad size", key + "book\t11111111-2222-4333-8444-555555555555\tx\t0000000000000001\t0\t0\t0\ti\tl\t/a\n"},
        {"a short hash", key + "book\t11111111-2222-4333-8444-555555555555\t1\t01\t0\t0\t0\ti\tl\t/a\n"},
        {"a removing flag of 2",
         key + "book\t11111111-2222-4333-8444-555555555555\t1\t0000000000000001\t0\t2\t0\ti\tl\t/a\n"},
        {"a relative path", key + book + "0\ti\tl\trelative\n"},
        {"a folder beyond the path", key + book + "9\ti\tl\t/a\n"},
        {"too few fields", key + book + "0\ti\n"},
        {"an unknown record", key + "moved\tx\n"},
        {"a record before the key", "tomewick placed 1\nremoved\t11111111-2222-4333-8444-555555555555\n"},
    };
    for (const Case &c : cases) {
        PlacedState read;
        // With one book already in read, a refused text that cleared the state or added to it
        // would change the count.
        read.books.push_back(state.books[0]);
        std::string why;
        EXPECT_FALSE(parsePlaced(c.text, read, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_EQ(read.books.size(), 1u) << c.what << ": nothing of it is taken";
    }
}

// The library is the single segment after get, the format and the number; a prefix before them and
// a query behind are left aside. A missing segment, one too many, another kind of path or null all
// give an empty string.
TEST_F(PlacedTest, TheLibraryOfAnAcquisitionLink)
{
    EXPECT_EQ(libraryOfHref("/get/epub/12/Calibre_Library"), "Calibre_Library");
    EXPECT_EQ(libraryOfHref("http://host:8080/prefix/get/epub/12/library?x=1"), "library");
    EXPECT_EQ(libraryOfHref("/get/epub/12"), "");
    EXPECT_EQ(libraryOfHref("/get/epub/12/a/b"), "");
    EXPECT_EQ(libraryOfHref("/books/12.epub"), "");
    EXPECT_EQ(libraryOfHref(nullptr), "");
}

// The tenth is a whole number: 59 gives 5 and 120 gives 12, while 0 books still give 5. A
// removelimit above zero replaces the rule altogether, so 40 holds for 120 books.
TEST_F(PlacedTest, TheLimitIsTheLargerOfFiveAndATenthUnlessSet)
{
    EXPECT_EQ(removalLimit(0), 5);
    EXPECT_EQ(removalLimit(59), 5);
    EXPECT_EQ(removalLimit(120), 12);
    config.removelimit = 40;
    EXPECT_EQ(removalLimit(120), 40);
}

TEST_F(PlacedTest, ADamagedFileKeepsEveryBookAndSaysSo)
{
    PlacedBook book = place(first, "Gone.epub", "bytes");
    book.misses = 5;
    PlacedState state;
    state.books.push_back(book);
    state.removed.push_back(uuidOf(second));
    std::string damaged = formatPlaced(state);
    // Only the final line feed goes. Every field could still be read, but a line without its end
    // may have lost characters, so the whole file is refused.
    damaged.pop_back();
    writeFile(placedStatePath(), damaged);

    loadPlaced();
    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    ASSERT_NE(errorDetails.text, nullptr);
    EXPECT_NE(std::string(errorDetails.text).find("is damaged (its last line is cut off); every book is kept"),
              std::string::npos)
        << errorDetails.text;
    EXPECT_FALSE(removedByDaemon(uuidOf(second).data()));
    // A complete walk without a single book, and a record on disk with five misses: still nothing
    // goes, because no record was loaded.
    EXPECT_EQ(removeGoneBooks(nullptr, 0, WalkEnd{true, true, true, false}, "library").removed, 0);
    EXPECT_EQ(access(book.path.c_str(), F_OK), 0);
    EXPECT_EQ(readFile(placedStatePath()), damaged) << "left for the owner to look at";
}

// removing marks a removal that was begun and not seen to its end; loadPlaced settles it by
// whether the book's file exists. If the file is gone, the record becomes an entry in the removed
// list. If it is there, only the flag is cleared and the misses stay at 2, so a later walk decides
// again.
TEST_F(PlacedTest, AnInterruptedRemovalIsFinishedOrRolledBack)
{
    PlacedBook gone = place(first, "Gone.epub", "gone");
    gone.removing = true;
    gone.misses = 2;
    PlacedBook kept = place(second, "Kept.epub", "kept");
    kept.removing = true;
    kept.misses = 2;
    ASSERT_EQ(unlink(gone.path.c_str()), 0);
    PlacedState state;
    state.books = {gone, kept};
    writeState(state);

    loadPlaced();
    PlacedState read;
    std::string why;
    // Read from disk and not from memory: loadPlaced has to save the outcome itself, or the next
    // start would find the same flags again.
    ASSERT_TRUE(parsePlaced(readFile(placedStatePath()), read, why)) << why;
    ASSERT_EQ(read.books.size(), 1u);
    EXPECT_EQ(read.books[0].uuid, kept.uuid);
    EXPECT_FALSE(read.books[0].removing);
    EXPECT_EQ(read.books[0].misses, 2);
    EXPECT_TRUE(removalWantsWalk()) << "the restart walks to ask again";
    EXPECT_EQ(read.removed, std::vector<UuidBytes>{gone.uuid});
    EXPECT_TRUE(removedByDaemon(gone.uuid.data()));
    EXPECT_FALSE(removedByDaemon(kept.uuid.data()));
    EXPECT_EQ(readFile(kept.path), "kept");
}

// Author held only this book, so finishing the removal takes the folder too, and goes no higher
// than booksdir.
TEST_F(PlacedTest, AnInterruptedRemovalTakesTheEmptiedFolder)
{
    PlacedBook gone = place(first, "Gone.epub", "gone");
    gone.removing = true;
    ASSERT_EQ(unlink(gone.path.c_str()), 0);
    PlacedState state;
    state.books = {gone};
    writeState(state);
    loadPlaced();
    EXPECT_NE(access((books + "/Author").c_str(), F_OK), 0);
    EXPECT_EQ(access(books.c_str(), F_OK), 0) << "never the books folder";
}

// Without a complete walk, another server, another library or other bytes,
// nothing is removed; the checks come before NickelDBus is asked.
TEST_F(PlacedTest, EachDoubtKeepsTheBook)
{
    const WalkEnd whole{true, true, true, false};
    struct Case {
        const char *what;
        WalkEnd end;
        const char *instance;
        const char *library;
        bool edit;
        // Each case starts from 1. A complete walk without the book raises the count to 2, even
        // when a doubt then keeps the book; an incomplete walk sets it back to 0.
        int misses;  // after the walk
    } cases[] = {
        {"an incomplete walk", {true, false, true, false}, "instance-1", "library", false, 0},
        {"another installation", whole, "instance-2", "library", false, 2},
        {"another library", whole, "instance-1", "other", false, 2},
        {"an unknown library", whole, "instance-1", "", false, 2},
        {"bytes changed on the reader", whole, "instance-1", "library", true, 2},
    };
    for (const Case &c : cases) {
        resetPlaced();
        PlacedBook book = place(first, "Book.epub", "bytes");
        book.misses = 1;
        PlacedState state;
        state.books = {book};
        writeState(state);
        loadPlaced();
        // Changed after loading and to the same five bytes in length, so the recorded size still
        // fits and only the hash can tell.
        if (c.edit)
            writeFile(book.path, "bytez");
        setCatalogueInstance(c.instance);
        EXPECT_EQ(removeGoneBooks(nullptr, 0, c.end, c.library).removed, 0) << c.what;
        EXPECT_EQ(access(book.path.c_str(), F_OK), 0) << c.what;
        ASSERT_EQ(placedState().books.size(), 1u) << c.what;
        EXPECT_EQ(placedState().books[0].misses, c.misses) << c.what;
    }
}

// One sighting clears the misses altogether, from 1 to 0, so only walks in a row count towards a
// removal. With no book missing, no further walk is wanted.
TEST_F(PlacedTest, ABookInTheWalkStartsItsCountAgain)
{
    PlacedBook book = place(first, "Book.epub", "bytes");
    book.misses = 1;
    PlacedState state;
    state.books = {book};
    writeState(state);
    loadPlaced();
    setCatalogueInstance("instance-1");
    Book walked{};
    memcpy(walked.uuid, book.uuid.data(), 16);
    EXPECT_EQ(removeGoneBooks(&walked, 1, WalkEnd{true, true, true, false}, "library").removed, 0);
    EXPECT_EQ(placedState().books[0].misses, 0);
    EXPECT_FALSE(removalWantsWalk());
    PlacedState read;
    std::string why;
    ASSERT_TRUE(parsePlaced(readFile(placedStatePath()), read, why)) << why;
    EXPECT_EQ(read.books[0].misses, 0) << "written";
}

// A book placed anew replaces its record; one that came back after its
// removal is known again; one found present keeps no record.
TEST_F(PlacedTest, PlacingReplacesTheRecordAndLeavesTheRemovedList)
{
    PlacedBook kept = place(first, "Kept.epub", "kept");
    PlacedState state;
    state.books = {kept};
    state.removed = {uuidOf(second)};
    writeState(state);
    loadPlaced();
    setCatalogueInstance("instance-1");
    ASSERT_TRUE(removedByDaemon(uuidOf(second).data()));

    PlacedBook back = place(second, "Back.epub", "back");
    notePlaced(back.uuid.data(), back.path, back.folderLength, "library", true);
    EXPECT_FALSE(removedByDaemon(back.uuid.data()));
    // notePlaced is given neither size nor bytes and finds them from the file, so place has to
    // write it first. The size becomes 10 for "kept again", where the old record had 4.
    PlacedBook again = place(first, "Kept (2).epub", "kept again");
    notePlaced(again.uuid.data(), again.path, again.folderLength, "library", true);
    // Replacing drops the old record and appends the new one, which is why the uuid noted last now
    // stands at index 1.
    ASSERT_EQ(placedState().books.size(), 2u);
    EXPECT_EQ(placedState().books[0].uuid, back.uuid);
    EXPECT_EQ(placedState().books[1].path, again.path);
    EXPECT_EQ(placedState().books[1].size, again.size);
    EXPECT_TRUE(placedState().removed.empty());

    // With false the book was found present and not placed now, so its record goes and later walks
    // have nothing to remove it by.
    notePlaced(back.uuid.data(), back.path, back.folderLength, "library", false);
    ASSERT_EQ(placedState().books.size(), 1u);
    EXPECT_EQ(placedState().books[0].uuid, again.uuid);
    savePlacedRecords();
    PlacedState read;
    std::string why;
    ASSERT_TRUE(parsePlaced(readFile(placedStatePath()), read, why)) << why;
    EXPECT_EQ(read.books.size(), 1u);
    EXPECT_TRUE(read.removed.empty());
}

// NickelDBus names the view, not the book: without it the open book cannot
// be told, and every book stays. One the owner deleted leaves the records.
TEST_F(PlacedTest, WithoutNickelDBusNothingIsRemoved)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
    PlacedBook deleted = place(first, "Deleted.epub", "deleted");
    deleted.misses = 1;
    PlacedBook left = place(second, "Left.epub", "left");
    left.misses = 1;
    PlacedState state;
    state.books = {left, deleted};
    writeState(state);
    // The file vanishes while removing is unset, so the daemon did not delete it. Such a record is
    // dropped without an entry in the removed list, unlike one whose flag was set.
    ASSERT_EQ(unlink(deleted.path.c_str()), 0);
    loadPlaced();
    setCatalogueInstance("instance-1");
    EXPECT_EQ(removeGoneBooks(nullptr, 0, WalkEnd{true, true, true, false}, "library").removed, 0);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(readFile(left.path), "left");
    PlacedState read;
    std::string why;
    ASSERT_TRUE(parsePlaced(readFile(placedStatePath()), read, why)) << why;
    ASSERT_EQ(read.books.size(), 1u);
    EXPECT_EQ(read.books[0].uuid, left.uuid);
    // The miss is counted although the book could not be removed: 1 before this walk, 2 after.
    EXPECT_EQ(read.books[0].misses, 2);
    EXPECT_TRUE(read.removed.empty()) << "the owner's deletion stays known";
}

// Lines that tell of a refused mass removal, as written.
std::vector<std::string> refusals;

// A line comes in pieces and the phrase may span two of them, so they are joined before the
// search. Each piece is taken by its iov_len, as it need not end in a null.
void keepRefusals(const struct iovec *parts, int count)
{
    std::string line;
    for (int i = 0; i < count; i++)
        line.append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
    if (line.find("books left the catalogue, more than") != std::string::npos)
        refusals.push_back(line);
}

// Above the limit nothing is removed and each walk asks again; the line
// comes once per count, and records nothing that would fail the cycle.
TEST_F(PlacedTest, AMassRemovalIsRefusedAndToldOncePerCount)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
    PlacedState state;
    // The loaded file must carry the key that place uses for the hashes in the loop below.
    memcpy(state.key, placedState().key, sizeof state.key);
    // Seven books, because a tenth of seven is 0 and the limit is then 5. After one is deleted,
    // six are still above it.
    for (int n = 0; n < 7; n++) {
        char uuid[37];
        snprintf(uuid, sizeof uuid, "11111111-2222-4333-8444-%012d", n);
        PlacedBook book = place(uuid, "Book " + std::to_string(n) + ".epub", "bytes " + std::to_string(n));
        book.misses = 1;
        state.books.push_back(book);
    }
    writeState(state);
    loadPlaced();
    setCatalogueInstance("instance-1");
    refusals.clear();
    setLineCopy(keepRefusals);
    const WalkEnd whole{true, true, true, false};
    for (int walk = 0; walk < 3; walk++) {
        Removal removal = removeGoneBooks(nullptr, 0, whole, "library");
        EXPECT_TRUE(removal.refused);
        EXPECT_EQ(removal.removed, 0);
        EXPECT_EQ(errorDetails.level, ERROR_INFO) << "not a failed cycle";
    }
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("Error: 7 books left the catalogue, more than the 5 one walk may remove"),
              std::string::npos)
        << refusals[0];
    // The owner deleted one of them: another count, told again.
    ASSERT_EQ(unlink(state.books[0].path.c_str()), 0);
    // The deleted book's record is dropped before the count is made. That leaves 6, still over 5
    // but a new number, so the line is written again.
    EXPECT_TRUE(removeGoneBooks(nullptr, 0, whole, "library").refused);
    setLineCopy(nullptr);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_NE(refusals[1].find("Error: 6 books left the catalogue"), std::string::npos) << refusals[1];
    for (size_t n = 1; n < state.books.size(); n++)
        EXPECT_EQ(access(state.books[n].path.c_str(), F_OK), 0) << n;
    // One miss from the file, three walks and this last one make 5. Index 0 is now the book that
    // was second.
    EXPECT_EQ(placedState().books[0].misses, 5) << "each walk counted";
}

TEST_F(PlacedTest, OffByDefaultNothingIsLoaded)
{
    config.remove = "no";
    PlacedState state;
    state.removed.push_back(uuidOf(second));
    writeState(state);
    // The file is well formed and lists this uuid as removed; loadPlaced passes it by only because
    // of the setting.
    loadPlaced();
    EXPECT_FALSE(removedByDaemon(uuidOf(second).data()));
}

}  // namespace

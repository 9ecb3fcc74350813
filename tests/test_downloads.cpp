/*
 * Runs the book download code against a fixture HTTP server and temporary folders, then checks
 * what reached the disk, the records file, stdout, stderr and the server. The usual path is to
 * serve a catalogue page and book files, harvest the page into a BookList, start a cycle, call
 * downloadBooks and compare. The failed books, the uuids on the device, the owed refresh, the
 * partial downloads, the batch clock and the error details live outside the fixtures, so set-up,
 * tear-down and loops reset the ones they touch. A harvest has to come before the download, and a
 * new cycle before a failed book may be tried again. A fault that ends a cycle shows up as a
 * thrown ErrorJump, a fatal one as an exit that is caught in a child process.
 */
#include "downloads.h"

#include <climits>

#include "batch.h"
#include "bookfile.h"
#include "books_support.h"
#include "partials.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// ---- Downloads ---------------------------------------------------------------

class BookDownload : public BookServerTest {
protected:
    // What one test leaves in the global state would change the next one: a book still waiting for
    // its retry would add to failedBookCount(), and a partial would turn a plain request into one
    // for a range. The base set-up runs first, and the state is cleared on top of it.
    void SetUp() override
    {
        BookServerTest::SetUp();
        loadOwedRefresh();
        newCycle();
        clearFailedBooks();
        resetPartials();
    }
    void TearDown() override
    {
        BookServerTest::TearDown();
        noteBooksStorage();  // the saved booksdir is not on this machine: no check
        resetPartials();
        // A test may point bootIdFile at the characters of its own local string. The old pointer
        // is put back here because that string is gone once the test body has returned.
        bootIdFile = savedBootIdFile_;
    }
    // The cycle the downloads take part in; a new one as the next cycle does.
    void newCycle() { cycle_.emplace(); }
    // Valid from SetUp on, which creates the first cycle. newCycle() destroys the cycle before it,
    // with its betweenBooks hook and its counts, so a reference taken earlier must not be used
    // after it.
    DownloadCycle &cycle() { return *cycle_; }
    // The answer to the address that entryXml(n) gives its book. A book listed on the page without
    // such a route gets a 404, which is how the tests make one book fail alone.
    FixtureRoute file(int n, const std::string &body)
    {
        FixtureRoute route;
        route.target = "/get/epub/" + std::to_string(n) + "/calibre";
        route.body = body;
        route.headers = {{"Content-Type", "application/epub+zip"}};
        return route;
    }
    FixtureRoute page(const std::string &entries) { return pageRoute(pageLink("last", 0), entries); }
    std::vector<std::string> folder(const std::string &path) { return folderNames(path); }

    // The cycle's downloads of `list`, with what they wrote to stdout and stderr.
    struct Captured {
        int downloaded;
        std::string out, err;
    };
    // For downloads that return. If downloadBooks threw, both captures would stay open, and
    // GoogleTest aborts when a second capture of the same stream starts; the tests that expect an
    // ErrorJump therefore capture by themselves.
    Captured downloadCapturing(const BookList &list)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int downloaded = downloadBooks(cycle(), list.books, list.count);
        // The elements of a braced list are evaluated from left to right, so stdout is released
        // before stderr.
        return {downloaded, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    }

    // The book's /get/ requests as "range status", in order.
    std::vector<std::string> bookAnswers() const
    {
        // A request without a range reads "- 200" here, one that goes on from byte 1000 reads
        // "bytes=1000- 206". Requests for catalogue pages are left out, so a harvest in between
        // does not disturb the comparison.
        std::vector<std::string> out;
        for (const FixtureRequest &r : server_->requests())
            if (r.target.rfind("/get/", 0) == 0)
                out.push_back(r.range + " " + r.status);
        return out;
    }

private:
    std::optional<DownloadCycle> cycle_;
    const char *savedBootIdFile_ = bootIdFile;
};

// Both books want Title.epub. The first takes it and the second, whose bytes differ, moves on to
// "Title (2).epub" instead of replacing it.
TEST_F(BookDownload, SameAuthorAndTitleKeepBothFiles)
{
    server_->serve({page(entryXml(1, "Title", "Author") + entryXml(2, "Title", "Author")),
                    file(1, "first book"), file(2, "second book")});
    BookList list;
    ASSERT_EQ(harvest(&list), 2);

    auto [downloaded, out, err] = downloadCapturing(list);

    EXPECT_EQ(downloaded, 2);
    std::string first = booksdir_ + "/Author/Title.epub";
    std::string second = booksdir_ + "/Author/Title (2).epub";
    EXPECT_EQ(readFile(first), "first book");
    EXPECT_EQ(readFile(second), "second book");
    EXPECT_EQ(folder(booksdir_ + "/Author"), (std::vector<std::string>{"Title (2).epub", "Title.epub"}));
    // Stdout carries the path of each book and nothing else, in download order, while the reports
    // go to stderr.
    EXPECT_EQ(out, first + "\n" + second + "\n");
    EXPECT_NE(err.find(" Downloading " + base_ + "/get/epub/1/calibre to " + first + "\n\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(" Downloading " + base_ + "/get/epub/2/calibre to " + second + "\n\n"), std::string::npos)
        << err;
    // The records file is the raw uuids one after the other, without separators, in the order in
    // which the books were recorded.
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(1)) + uuidBytes(uuidText(2)));
    EXPECT_EQ(errorDetails.level, 0);
}

// Book 1 is known, book 2 has no route and gets a 404, and book 3 arrives. A 404 concerns one
// book, so the cycle goes on and the book waits in the failed list for a later cycle.
TEST_F(BookDownload, ABookThatFailsAloneIsSkippedAndRetriedInTheNextCycle)
{
    markKnown(1);
    server_->serve({page(entryXml(1, "Known") + entryXml(2, "Missing", "A") + entryXml(3, "Two", "A")),
                    file(1, "never fetched"), file(3, "book three")});  // book 2: 404
    BookList list;
    ASSERT_EQ(harvest(&list), 3);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    newCycle();
    int failures = 0;
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count, &failures), 1) << "the next book does not wait";
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(failedBookCount(), 1);
    // Not again in the same cycle, whatever lists it.
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count, &failures), 0);
    EXPECT_EQ(retryFailedBooks(cycle(), &failures), 0);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find(" Error getting '" + base_ + "/get/epub/2/calibre': Server returned HTTP status 404\n"),
              std::string::npos)
        << err;
    // The failed book leaves neither a file nor a temporary in the folder it shares with book 3.
    EXPECT_EQ(folder(booksdir_ + "/A"), (std::vector<std::string>{"Two.epub"}));
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(3)));

    // The next cycle asks for that book alone, without a walk.
    server_->serve({file(2, "book two")});
    server_->clearRequests();
    // The list is emptied before the retry, which shows that the retry does not depend on the list
    // the book came from.
    list.reset();
    newCycle();
    failures = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(retryFailedBooks(cycle(), &failures), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(failedBookCount(), 0);
    EXPECT_EQ(readFile(booksdir_ + "/A/Missing.epub"), "book two");
    EXPECT_EQ(server_->targets(), (std::vector<std::string>{"/get/epub/2/calibre"}));
    // Records follow the order of arrival, not of the catalogue: book 3 came in the first cycle,
    // book 2 in the second.
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(3)) + uuidBytes(uuidText(2)));
}

TEST_F(BookDownload, AFailureThatTheNextBookWouldMeetEndsTheCycle)
{
    // A refused password, an answer without a status, a storage that went.
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        // The second status starts with no book known, whatever the first round recorded in
        // memory.
        freeUuidList(&uuidsOnDevice);
        server_->serve({page(entryXml(2, "One", "B") + entryXml(3, "Two", "B")), file(3, "three")});
        std::vector<FixtureRoute> routes = {page(entryXml(2, "One", "B") + entryXml(3, "Two", "B")),
                                            file(2, "refused"), file(3, "three")};
        routes[1].status = status;
        server_->serve(routes);
        BookList list;
        ASSERT_EQ(harvest(&list), 2);
        // Forgets the harvest's requests, so that the targets below are those of the downloads
        // alone.
        server_->clearRequests();
        newCycle();
        testing::internal::CaptureStdout();
        EXPECT_THROW(downloadBooks(cycle(), list.books, list.count), ErrorJump);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(server_->targets(), (std::vector<std::string>{"/get/epub/2/calibre"})) << "the next book waits";
        EXPECT_EQ(failedBookCount(), 0) << "the cycle is retried, not the book";
    }
}

// The exception must not cost the books already fetched: their batch is completed on the way out,
// so they need not be transferred again in the next cycle.
TEST_F(BookDownload, BooksFetchedBeforeAFaultThatEndsTheCycleArePlacedAndRecorded)
{
    // One batch: the first two are fetched but not yet in place when the
    // third is refused.
    std::vector<FixtureRoute> routes = {
        page(entryXml(1, "One", "A") + entryXml(2, "Two", "B") + entryXml(3, "Three", "C")),
        file(1, "one"), file(2, "two"), file(3, "refused")};
    // The page is route 0, so the index of a route is the number of its book.
    routes[3].status = 401;
    server_->serve(routes);
    BookList list;
    ASSERT_EQ(harvest(&list), 3);
    newCycle();
    testing::internal::CaptureStdout();
    EXPECT_THROW(downloadBooks(cycle(), list.books, list.count), ErrorJump);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(booksdir_ + "/A/One.epub"), "one");
    EXPECT_EQ(readFile(booksdir_ + "/B/Two.epub"), "two");
    EXPECT_EQ(folder(booksdir_ + "/C"), std::vector<std::string>{}) << "no temporary left";
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(1)) + uuidBytes(uuidText(2)));
    // With an exception there is no return value, so the count of books that arrived is read from
    // the cycle.
    EXPECT_EQ(cycle().arrived, 2);
}

TEST_F(BookDownload, TheHookAfterEachBookMayPlaceTheBooksSoFar)
{
    // Book 2 fails alone: the hook is called after its try too.
    server_->serve({page(entryXml(1, "One", "A") + entryXml(2, "Gone", "B") + entryXml(3, "Three", "C")),
                    file(1, "one"), file(3, "three")});
    BookList list;
    ASSERT_EQ(harvest(&list), 3);
    newCycle();
    std::vector<std::string> recorded;
    // Completes the batch at its second call alone, before noting the records file. After book 1
    // there is no file yet and "" is noted. After book 2 failed, complete() places book 1 and its
    // uuid is noted. After book 3 the file still holds book 1 alone, as book 3 sits in a batch
    // that is not complete yet.
    cycle().betweenBooks = [&](Batch &batch) {
        if (recorded.size() == 1) {
            EXPECT_EQ(batch.complete(), 1);
        }
        recorded.push_back(exists(downloaded_) ? readFile(downloaded_) : "");
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int failures = 0;
    // The book that the hook placed counts in the result as well: 1 from the hook and 1 from the
    // end of the list.
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count, &failures), 2);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorded, (std::vector<std::string>{"", uuidBytes(uuidText(1)), uuidBytes(uuidText(1))}))
        << "placed and recorded when the hook completed the batch, and not before";
    EXPECT_EQ(readFile(booksdir_ + "/A/One.epub"), "one");
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(1)) + uuidBytes(uuidText(3)));
    EXPECT_EQ(cycle().arrived, 2);
}

// The count joins two sources, the list and the failed books waiting for a retry, and has to count
// a book once when it is in both or is listed twice.
TEST_F(BookDownload, BooksToFetchCountsEachBookNotOnTheDeviceOnce)
{
    // Book 2 fails in a first cycle and waits for its retry.
    server_->serve({page(entryXml(1, "Known") + entryXml(2, "Missing", "A")), file(1, "never fetched")});
    markKnown(1);
    BookList list;
    ASSERT_EQ(harvest(&list), 2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int failures = 0;
    downloadBooks(cycle(), list.books, list.count, &failures);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(failedBookCount(), 1);

    // The files have no routes because nothing is downloaded from here on; the books are just
    // counted.
    server_->serve({page(entryXml(1, "Known") + entryXml(2, "Missing", "A") + entryXml(3, "New", "A") +
                         entryXml(3, "New", "A") + entryXml(4, "Newer", "A"))});
    BookList again;
    ASSERT_EQ(harvest(&again), 5);
    EXPECT_EQ(booksToFetch(again.books, again.count), 3) << "2 (listed and waiting), 3 (listed twice), 4";
    EXPECT_EQ(booksToFetch(nullptr, 0), 1) << "the retry alone";
    // Just the first entry is passed, which is the known book 1. The result of 1 is book 2, which
    // waits for its retry whether the list names it or not.
    EXPECT_EQ(booksToFetch(again.books, 1), 1) << "a known book is none";
}

// Book 1 is fetched but may not be in place yet when a later book of the same batch wants its
// name. The comparison needs the file in place, and the outcome must be the same as if the books
// had come in separate batches.
TEST_F(BookDownload, AnotherBookOfTheBatchUnderTheSameNameIsComparedOnceInPlace)
{
    // The second and third share the first one's name; the third has its bytes.
    server_->serve({page(entryXml(1, "Title", "Author") + entryXml(2, "TITLE", "Author") +
                         entryXml(3, "Title", "Author")),
                    file(1, "same"), file(2, "other"), file(3, "same")});
    BookList list;
    ASSERT_EQ(harvest(&list), 3);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count), 3);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::string first = booksdir_ + "/Author/Title.epub";
    // The file system under the test tells upper from lower case, so TITLE.epub and Title.epub
    // stand side by side. The third book adds no file.
    EXPECT_EQ(folder(booksdir_ + "/Author"), (std::vector<std::string>{"TITLE.epub", "Title.epub"}));
    EXPECT_EQ(readFile(first), "same");
    EXPECT_EQ(readFile(booksdir_ + "/Author/TITLE.epub"), "other");
    // The third book was heading for "Title (2).epub" when its bytes turned out to be those of
    // Title.epub.
    EXPECT_NE(err.find(" " + booksdir_ + "/Author/Title (2).epub is already on the reader as " + first + "\n"),
              std::string::npos)
        << err;
    // A book found to be there already is recorded like one that was written; otherwise each later
    // cycle would fetch it again.
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(1)) + uuidBytes(uuidText(2)) + uuidBytes(uuidText(3)));
}

// The descriptors of this process open on files under `folder`.
size_t openUnder(const std::string &folder)
{
    // Each entry of /proc/self/fd is a link to what that descriptor is open on. The slash added to
    // the folder keeps a sibling apart: with "/tmp/books", a file under "/tmp/books2" does not
    // count.
    size_t open = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        // The error code form does not throw, so an entry whose link cannot be read is passed
        // over.
        std::error_code error;
        fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().rfind(folder + "/", 0) == 0)
            open++;
    }
    return open;
}

// A batch clock that moves `step` at each look (after each book) and notes
// how many books the records file held then, what a power cut at that moment
// would keep, how many the owed-refresh marker named, and the files open on
// the books' storage.
struct BatchWatch {
    // Static, because look() is installed as a plain function with no object behind it. There can
    // be one watch at a time; the constructor starts the notes afresh for each case.
    static inline std::string records;
    static inline std::string booksdir;
    static inline std::chrono::milliseconds step{0};
    // Not reset by the constructor: the time runs on from case to case, so this clock never goes
    // backwards, as a steady clock must not.
    static inline std::chrono::steady_clock::time_point now{};
    static inline std::vector<size_t> seen;
    static inline std::vector<size_t> owed;
    static inline size_t mostOpen = 0;
    static std::chrono::steady_clock::time_point look()
    {
        std::error_code error;
        uintmax_t size = fs::file_size(records, error);
        // A uuid takes 16 bytes, so a file of 48 bytes holds 3 books. Without a file the size call
        // reports an error and the look notes 0.
        seen.push_back(error ? 0 : static_cast<size_t>(size / sizeof(uuid_t)));
        std::string marker = readFile(refreshMarkerPath());
        // "refresh " is 8 characters long, so the number starts at index 8; for "refresh 6\n"
        // stoul reads 6 and stops at the line feed. A marker that does not start that way counts
        // as 0.
        owed.push_back(marker.rfind("refresh ", 0) == 0 ? std::stoul(marker.substr(8)) : 0);
        mostOpen = std::max(mostOpen, openUnder(booksdir));
        // Time moves before it is returned, so with a step of one second every look appears to
        // come a second after the one before.
        now += step;
        return now;
    }
    BatchWatch(const std::string &file, const std::string &books, std::chrono::milliseconds each)
    {
        records = file;
        booksdir = books;
        step = each;
        seen.clear();
        owed.clear();
        mostOpen = 0;
        batchClock = look;
    }
    // The real clock goes back in when the watch leaves its scope, also when a failed assertion
    // leaves the test early.
    ~BatchWatch() { batchClock = std::chrono::steady_clock::now; }
};

TEST_F(BookDownload, ABatchEndsAfterAFewSecondsOrAtItsCount)
{
    struct Case {
        const char *name;
        int books;
        std::chrono::milliseconds step;  // of the batch clock at each look
        size_t most;                     // books recorded together at most
    };
    // In the slow case each look adds 1000 ms, so three books fill the 3 s and 6 books need at
    // least two batches. In the fast case the clock stands still and the count alone can end a
    // batch: 256 of the 300 books at most, with at least 44 left for later.
    const Case cases[] = {
        {"slow transfers: 3 s", 6, std::chrono::milliseconds(1000), 3},
        {"fast transfers: the count", 300, std::chrono::milliseconds(0), 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both the file and the list in memory have to go. The second case uses the uuids of the
        // first one again, and a book still known would not be fetched.
        fs::remove(downloaded_);
        freeUuidList(&uuidsOnDevice);
        std::string entries;
        // Slot 0 is kept for the page, which can be built only after the loop has collected the
        // entries. It also makes the index of a route the number of its book.
        std::vector<FixtureRoute> routes(1);
        std::string expected;
        for (int n = 1; n <= c.books; n++) {
            entries += entryXml(n, "Book " + std::to_string(n), c.name);
            routes.push_back(file(n, "book " + std::to_string(n)));
            expected += uuidBytes(uuidText(n));
        }
        routes[0] = page(entries);
        server_->serve(routes);
        BookList list;
        ASSERT_EQ(harvest(&list), c.books);
        newCycle();
        // Created in the loop, so that the notes and the step belong to this case and the real
        // clock is back before the next one.
        BatchWatch watch(downloaded_, booksdir_, c.step);
        testing::internal::CaptureStdout();
        EXPECT_EQ(downloadBooks(cycle(), list.books, list.count), c.books);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(readFile(downloaded_), expected);
        // The first books were recorded while later ones were on their way,
        // never more than one batch at a time.
        size_t before = 0;
        bool early = false;
        // Each look is compared with the one before it. In the slow case a look may find up to 3
        // books more than the last one. The values are unsigned, so if the file ever shrank, the
        // difference would wrap to a huge number and fail too.
        for (size_t held : BatchWatch::seen) {
            EXPECT_LE(held - before, c.most);
            // True once a look finds some but not all of the books recorded.
            early = early || (held > 0 && held < static_cast<size_t>(c.books));
            before = held;
        }
        std::string seen;
        for (size_t held : BatchWatch::seen)
            seen += " " + std::to_string(held);
        EXPECT_TRUE(early) << "every book was recorded at the end:" << seen;
        // A kill at any moment finds the refresh of every recorded book owed.
        for (size_t i = 0; i < BatchWatch::seen.size(); i++)
            EXPECT_GE(BatchWatch::owed[i], BatchWatch::seen[i]) << "look " << i;
        // By the end the marker names every book of this case and none of an earlier one.
        EXPECT_EQ(readFile(refreshMarkerPath()), "refresh " + std::to_string(c.books) + "\n");
        // Between transfers no book's temporary is held open.
        EXPECT_EQ(BatchWatch::mostOpen, 0u);
        EXPECT_EQ(openUnder(booksdir_), 0u);
        // The marker is removed and then read again, so that nothing is owed when the next case
        // starts; otherwise the 6 books of the first case would add to the 300 of the second.
        fs::remove(refreshMarkerPath());
        loadOwedRefresh();
    }
}

// Makes this process's `call` fail with ENOSYS, as on a kernel that lacks it;
// false when the filter cannot be installed.
bool refuseSystemCall(long call)
{
#if defined(__x86_64__)
    // The filter compares this value first, because the number of a system call means a different
    // call on another architecture.
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    // Elsewhere (the reader's build runs under qemu-user, which would filter
    // its own calls) the case is skipped.
    (void)call;
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    // Jump offsets count the instructions to skip. If the architecture matches, the first test
    // skips the ALLOW after it; otherwise the call is let through. The second test falls through
    // to the ENOSYS answer when the number is that of `call`, and skips it to the last ALLOW for
    // any other number.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without extra privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS is set,
    // hence the order. A filter cannot be taken off again, so call this in a process that is about
    // to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
}

TEST_F(BookDownload, WithoutSyncfsEveryFileAndFolderIsFlushedOnItsOwn)
{
    // Linux before 2.6.39 (the oldest readers) has no syncfs.
#if !defined(__x86_64__) && !defined(__aarch64__)
    GTEST_SKIP() << "no system call filter for this architecture here";
#endif
    server_->serve({page(entryXml(1, "One", "A") + entryXml(2, "Two", "B")), file(1, "one"), file(2, "two")});
    BookList list;
    ASSERT_EQ(harvest(&list), 2);
    std::string records = uuidBytes(uuidText(1)) + uuidBytes(uuidText(2));
    // The block runs in a child process, and the filter ends with it. The exit code tells what
    // went wrong: 2 when the filter could not be installed, 3 when syncfs was not refused with
    // ENOSYS, 1 when the books, the records or the error level are not as expected.
    EXPECT_EXIT(
        {
            if (!refuseSystemCall(SYS_syncfs))
                exit(2);
            int fd = open(booksdir_.c_str(), O_RDONLY);
            if (syscall(SYS_syncfs, fd) == 0 || errno != ENOSYS)
                exit(3);
            close(fd);
            int downloaded = downloadBooks(cycle(), list.books, list.count);
            bool placed = readFile(booksdir_ + "/A/One.epub") == "one" && readFile(booksdir_ + "/B/Two.epub") == "two";
            exit(downloaded == 2 && placed && readFile(downloaded_) == records && errorDetails.level == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(BookDownload, BooksWithoutAnythingToFetchAreSkipped)
{
    // Five entries, each lacking something else: a link, an address in the link, an address that
    // can be fetched, a title and author, and a known type. The first three cannot be downloaded;
    // the last two can, under substitute names.
    std::string entries =
        "<entry><title>No Link</title><author><name>A</name></author><id>urn:uuid:" + uuidText(1) + "</id></entry>\n"
        "<entry><title>No Href</title><author><name>A</name></author><id>urn:uuid:" + uuidText(2) +
        "</id><link type=\"application/epub+zip\" rel=\"" + acquisition + "\"/></entry>\n"
        "<entry><title>Mail</title><author><name>A</name></author><id>urn:uuid:" + uuidText(5) +
        "</id><link type=\"application/epub+zip\" href=\"mailto:books@example.org\" rel=\"" + acquisition +
        "\"/></entry>\n"
        "<entry><id>urn:uuid:" + uuidText(3) + "</id><link type=\"application/epub+zip\" href=\"/get/epub/3/calibre\" rel=\"" +
        acquisition + "\"/></entry>\n"
        "<entry><title>Odd</title><author><name>B</name></author><id>urn:uuid:" + uuidText(4) +
        "</id><link type=\"application/x-foo\" href=\"/get/epub/4/calibre\" rel=\"" + acquisition + "\"/></entry>\n";
    server_->serve({page(entries), file(3, "three"), file(4, "four")});
    BookList list;
    // The harvest keeps all five; sorting out what cannot be fetched is left to the download.
    ASSERT_EQ(harvest(&list), 5);

    auto [downloaded, out, err] = downloadCapturing(list);

    EXPECT_EQ(downloaded, 2);
    // A missing author becomes the folder Unknown, a missing title becomes Untitled, and a type
    // without a known extension gets "___".
    EXPECT_EQ(out, booksdir_ + "/Unknown/Untitled.epub\n" + booksdir_ + "/B/Odd.___\n");
    EXPECT_EQ(readFile(booksdir_ + "/Unknown/Untitled.epub"), "three");
    EXPECT_EQ(readFile(booksdir_ + "/B/Odd.___"), "four");
    // Skipped books are not recorded, so a later cycle looks at them again.
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(3)) + uuidBytes(uuidText(4)));
    // The three skipped books are by A: the folder of an author is not created before there is
    // something to fetch.
    EXPECT_FALSE(exists(booksdir_ + "/A"));
    EXPECT_NE(err.find(" Skipping book 'No Link': no acquisition link\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" Skipping book 'No Href': its link has no address\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" Skipping book 'Mail': cannot resolve 'mailto:books@example.org'\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" No recognised formats detected, downloading application/x-foo anyway\n"),
              std::string::npos)
        << err;
    // The download's own line comes last and resets the recorded level.
    EXPECT_EQ(errorDetails.level, 0);
}

// Whoever writes the catalogue must not write the log: a line feed, a tab
// or a C1 control (the controls XML lets through) in a title, a type or an
// address stays inside its report's one line, written visibly.
TEST_F(BookDownload, CatalogueTextNeverForgesALogLine)
{
    // XML turns "&#10;" into a real line feed, so a report that copied the text as it is would go
    // on with a second line that looks like a genuine stamped error.
    const std::string forged = "&#10;2027-01-01 00:00:00 +0000 Error: forged";
    // The literal is split before "C1" because a hex escape takes every hex digit that follows:
    // written in one piece, \x85C1 would be read as a single escape.
    std::string entries =
        "<entry><title>No Acquisition&#10;Link</title><author><name>A</name></author><id>urn:uuid:" + uuidText(1) +
        "</id></entry>\n"
        "<entry><title>Tab&#9;[2J\xc2\x85" "C1</title><author><name>B</name></author><id>urn:uuid:" + uuidText(2) +
        "</id><link type=\"application/x-foo" + forged + "\" href=\"/get/epub/2/calibre\" rel=\"" + acquisition +
        "\"/></entry>\n"
        "<entry><title>Three</title><author><name>C</name></author><id>urn:uuid:" + uuidText(3) +
        "</id><link type=\"application/epub+zip\" href=\"/get/epub/3/calibre?x=&#13;&#10;y\" rel=\"" +
        acquisition + "\"/></entry>\n";
    server_->serve({page(entries), file(2, "two")});
    BookList list;
    ASSERT_EQ(harvest(&list), 3);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        downloadBooks(cycle(), list.books, list.count);
    } catch (const ErrorJump &) {
        // Book 3's address may be refused or fail: its line is what counts.
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    // In a file name the tab and the two-byte C1 control become one underscore each, while the
    // printable "[2J" stays.
    EXPECT_EQ(readFile(booksdir_ + "/B/Tab_[2J_C1.___"), "two");
    // Just the first line is compared, because book 3 may or may not add a line of its own.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), booksdir_ + "/B/Tab_[2J_C1.___\n");
    // In the log the line feed is written as a backslash and an n, so the title can still be
    // recognised.
    EXPECT_NE(err.find(" Skipping book 'No Acquisition\\nLink': no acquisition link\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" No recognised formats detected, downloading application/x-foo\\n2027-01-01 00:00:00 +0000 "
                       "Error: forged anyway\n"),
              std::string::npos)
        << err;
    // The address is percent-encoded by the resolver before any report sees it.
    EXPECT_NE(err.find("/get/epub/3/calibre?x=%0D%0Ay"), std::string::npos) << err;
    // Every line is a stamped report, or the empty line that the download's
    // own report ends with.
    std::regex line(std::string("^(") + stampRegex + ".*)?$");
    std::istringstream lines(err);
    for (std::string text; std::getline(lines, text);) {
        // A line that begins with a stamp passes this check whoever wrote it, so the whole reports
        // compared above are what rule out the forged one. This loop catches a line that was
        // broken off without a stamp, and control characters that came through raw.
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        EXPECT_EQ(text.find('\t'), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        EXPECT_EQ(text.find("\xc2\x85"), std::string::npos) << text;
    }
}

TEST_F(BookDownload, ABusyServerEndsTheFetchingAndTheBooksBeforeItArePlaced)
{
    std::vector<FixtureRoute> routes = {
        page(entryXml(1, "One", "A") + entryXml(2, "Two", "B") + entryXml(3, "Three", "C")),
        file(1, "one"), file(2, "slow down"), file(3, "three")};
    // Unlike a 404, a 429 speaks for the whole server. The fetching ends without an exception, the
    // books before it are placed, and the rest is left to another walk.
    routes[2].status = 429;
    routes[2].headers.push_back({"Retry-After", "30"});
    server_->serve(routes);
    BookList list;
    ASSERT_EQ(harvest(&list), 3);
    server_->clearRequests();
    // Reading the pause also takes it away. This drops one left by an earlier test, so that the 30
    // read below comes from this Retry-After.
    takeRequestedPause();

    newCycle();
    int failures = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count, &failures), 1);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(cycle().lookAgain) << "the next walk finds the rest";
    // Nothing more in this cycle, the book that was refused included.
    EXPECT_EQ(retryFailedBooks(cycle(), &failures), 0);
    // The same list once more in the same cycle: book 3 was never tried, yet it is not asked for
    // either, because the server wants a rest from all requests.
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count, &failures), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(server_->targets(), (std::vector<std::string>{"/get/epub/1/calibre", "/get/epub/2/calibre"}));
    EXPECT_EQ(readFile(booksdir_ + "/A/One.epub"), "one");
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(1)));
    EXPECT_EQ(takeRequestedPause(), 30);

    // The next cycle's walk brings the rest.
    routes[2].status = 200;
    // The body of book 2 is still "slow down", so that text is the content of the book from here
    // on.
    server_->serve(routes);
    newCycle();
    EXPECT_FALSE(cycle().lookAgain);
    testing::internal::CaptureStdout();
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count, &failures), 2);
    // The refused book was not put among the failed ones; it came with the list, so there is
    // nothing to retry and it is not fetched twice.
    EXPECT_EQ(retryFailedBooks(cycle(), &failures), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(booksdir_ + "/B/Two.epub"), "slow down");
    EXPECT_EQ(readFile(booksdir_ + "/C/Three.epub"), "three");
    EXPECT_EQ(failedBookCount(), 0);
}

TEST_F(BookDownload, ABookListedWithoutItsFileIsLookedAtAgainOnce)
{
    // 71 gets its file a moment later; 72 never has one.
    auto linkless = [](int n, const std::string &title) {
        // An entry with the same uuid that entryXml(n) would use, but without a link. Served later
        // with a link, it counts as the same book.
        return "<entry><title>" + title + "</title><author><name>A</name></author><id>urn:uuid:" + uuidText(n) +
               "</id></entry>\n";
    };
    server_->serve({page(linkless(71, "Landing") + linkless(72, "Empty") + entryXml(73, "Whole", "A")),
                    file(73, "whole")});
    BookList list;
    ASSERT_EQ(harvest(&list), 3);
    newCycle();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count), 1);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" Skipping book 'Landing': no acquisition link\n"), std::string::npos) << err;
    // A catalogue may list a book before its file has landed, so a book without a link asks for
    // one more walk.
    EXPECT_TRUE(cycle().lookAgain);

    server_->serve({page(entryXml(71, "Landing", "A") + linkless(72, "Empty") + entryXml(73, "Whole", "A")),
                    file(71, "landed"), file(73, "whole")});
    list.reset();
    ASSERT_EQ(harvest(&list), 3);
    newCycle();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Just book 71 is new: 73 is on the device since the first cycle and 72 still has no link.
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count), 1);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(booksdir_ + "/A/Landing.epub"), "landed");
    EXPECT_FALSE(cycle().lookAgain) << "a book that never has a file costs one walk more, not one a cycle";
}

// The owner is told the storage is full, whichever words the report has.
TEST_F(BookDownload, ABookRefusedForRoomIsAStorageFullFailure)
{
    long saved = config.keepfree;
    // The free space to keep is set beyond what a storage can offer, so the refusal does not
    // depend on the disk of the machine that runs the test.
    config.keepfree = LONG_MAX;  // nothing is left for books
    HandBook book("Big", "A", {{"application/epub+zip", "/get/epub/1/calibre"}});
    // The catalogue's stated length is enough to refuse the book before a request is made. The
    // report rounds these 100 bytes up to 1 kB.
    book.get()->links[0].length = 100;
    EXPECT_EQ(downloadBook(cycle(), book.get()), 0);
    // Put back before the checks, because the config outlives this test.
    config.keepfree = saved;
    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    EXPECT_EQ(std::string(errorDetails.text).rfind("Not enough room for book 'Big': it needs 1 kB, ", 0), 0u)
        << errorDetails.text;
    EXPECT_EQ(lastFailureKind(), Failure::storageFull);
    EXPECT_TRUE(server_->targets().empty()) << "nothing asked for";
}

TEST_F(BookDownload, AllKnownDownloadsNothing)
{
    markKnown(1);
    markKnown(2);
    // The files are served although nobody should ask for them; an unwanted fetch would succeed
    // and show in the count, the output and the targets.
    server_->serve({page(entryXml(1) + entryXml(2)), file(1, "one"), file(2, "two")});
    BookList list;
    ASSERT_EQ(harvest(&list), 2);
    server_->clearRequests();
    testing::internal::CaptureStdout();
    EXPECT_EQ(downloadBooks(cycle(), list.books, list.count), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(server_->targets().empty());
    EXPECT_EQ(errorDetails.level, 0);
}

TEST_F(BookDownload, TheSameBytesUnderATakenNameAreThatBookNotANewCopy)
{
    // On the reader already: a kill before the record, or a state folder
    // wiped by a reinstall. The existing names are compared, never replaced.
    std::string first = booksdir_ + "/Author/Title.epub";
    std::string second = booksdir_ + "/Author/Title (2).epub";
    fs::create_directory(booksdir_ + "/Author");
    writeFile(first, "first");
    writeFile(second, "second");
    // The bodies are crossed on purpose: book 1 has the bytes of "Title (2).epub" and book 2 those
    // of Title.epub. A comparison with the first name alone would miss book 1. Book 3 has the size
    // of book 2 but differs in its last letter, so comparing sizes would not do either.
    server_->serve({page(entryXml(1, "Title", "Author") + entryXml(2, "Title", "Author") +
                         entryXml(3, "Title", "Author")),
                    file(1, "second"), file(2, "first"), file(3, "firsT")});
    BookList list;
    ASSERT_EQ(harvest(&list), 3);

    auto [downloaded, out, err] = downloadCapturing(list);

    // All three count as downloaded although one file was written: two of them were found on the
    // reader.
    EXPECT_EQ(downloaded, 3);
    std::string third = booksdir_ + "/Author/Title (3).epub";
    EXPECT_EQ(folder(booksdir_ + "/Author"),
              (std::vector<std::string>{"Title (2).epub", "Title (3).epub", "Title.epub"}))
        << "no copy of a book that is there, nothing left behind";
    EXPECT_EQ(readFile(first), "first");
    EXPECT_EQ(readFile(second), "second");
    EXPECT_EQ(readFile(third), "firsT") << "same size, other bytes: another book";
    EXPECT_NE(err.find(" " + third + " is already on the reader as " + second + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" " + third + " is already on the reader as " + first + "\n"), std::string::npos) << err;
    // Stdout names the path each book was heading for, the first free name. It stays the same
    // until book 3 really takes it.
    EXPECT_EQ(out, third + "\n" + third + "\n" + third + "\n");
    EXPECT_EQ(readFile(downloaded_), uuidBytes(uuidText(1)) + uuidBytes(uuidText(2)) + uuidBytes(uuidText(3)));
    EXPECT_EQ(errorDetails.level, 0);
}

TEST_F(BookDownload, NothingIsWrittenOnceTheStorageIsNotTheOneOfStartUp)
{
    // The folder now stands on another file system, as the bare mount point
    // does once the storage is unmounted.
    std::string elsewhere = "/dev/shm/tomewick-books-" + std::to_string(getpid());
    // The process id in the name keeps test runs at the same time apart.
    if (!fs::is_directory("/dev/shm") || !fs::create_directory(elsewhere))
        GTEST_SKIP() << "no /dev/shm to stand for another file system";
    struct stat here, there;
    ASSERT_EQ(stat(booksdir_.c_str(), &here), 0);
    ASSERT_EQ(stat(elsewhere.c_str(), &there), 0);
    // The check relies on the device number of the file system, so the test means nothing when
    // both folders have the same one.
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is on the test folder's file system";
    // Notes the storage while the folder is still the real one. The swap below has to come after
    // this, or the other file system would be taken for the right one.
    noteBooksStorage();
    fs::rename(booksdir_, booksdir_ + ".away");
    // The path stays the same and a stat follows the link, so what changes is the file system
    // behind it.
    fs::create_directory_symlink(elsewhere, booksdir_);

    server_->serve({page(entryXml(1, "Title", "Author")), file(1, "one")});
    BookList list;
    ASSERT_EQ(harvest(&list), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(abandonMessage([&] { downloadBooks(cycle(), list.books, list.count); }),
              "Error: " + booksdir_ +
                  " is not on the storage it was on at start-up (unmounted?); nothing written there until it is back");
    testing::internal::GetCapturedStdout();
    // Looked at before the clean-up and checked after it, so the folder in /dev/shm is gone
    // whether the check holds or not.
    bool empty = fs::is_empty(elsewhere);
    fs::remove_all(elsewhere);
    EXPECT_TRUE(empty) << "nothing written below the mount point";
    uuid_t one;
    uuid_parse(uuidText(1).c_str(), one);
    EXPECT_EQ(uuidIsOnDevice(one), 0) << "a book not written is not recorded";
    EXPECT_EQ(readFile(downloaded_), "");
    // The requests of the harvest are still in this list, so just the book addresses are ruled
    // out.
    for (const std::string &target : server_->targets())
        EXPECT_NE(target.rfind("/get/", 0), 0u) << "nothing fetched: " << target;
}

TEST_F(BookDownload, AnUnwritableRecordsFileStopsTheCycleBeforeAnyFetch)
{
    // The folder of this file does not exist, so the file can be neither opened nor created. Books
    // fetched without a record would be fetched again in each cycle, which is why the file is
    // opened before the first request.
    std::string missing = dir_.file("no-state-folder/downloaded");
    config.downloadedbooksfile = missing.c_str();
    server_->serve({page(entryXml(1, "Title", "Author")), file(1, "one")});
    BookList list;
    ASSERT_EQ(harvest(&list), 1);
    server_->clearRequests();
    // This fault ends the program with status 1 instead of throwing ErrorJump, so it has to run in
    // a child process. The pattern is anchored at both ends: the report must be all there is on
    // stderr.
    EXPECT_EXIT(downloadBooks(cycle(), list.books, list.count), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error opening downloaded books file " + regexQuote(missing) +
                    ": No such file or directory\n$");
    EXPECT_TRUE(server_->targets().empty());
    EXPECT_FALSE(exists(booksdir_ + "/Author"));
}

// ---- A cut book goes on from its bytes ---------------------------------------

// 3000 bytes, each 1000 of them told apart, so a mix of two versions shows.
std::string bookBytes(char version)
{
    // 'a' gives runs of a, b and c, and 'x' gives runs of x, y and z. The two versions share no
    // byte, and a part put at the wrong offset shows as well.
    return std::string(1000, version) + std::string(1000, static_cast<char>(version + 1)) +
           std::string(1000, static_cast<char>(version + 2));
}

TEST_F(BookDownload, ACutBookIsAskedForTheRestAndNeverMixesTwoVersions)
{
    // Each case first cuts the book after 1000 of its 3000 bytes, then changes something, then
    // asks again. What the retry asks for, and what it gets, depends on the ETag of the first
    // answer and on the size of the temporary.
    struct Case {
        const char *name;
        std::string etag;                                                           // of the first answer
        std::function<void(FixtureRoute &, const std::string &temporary)> between;  // the cut and the retry
        std::string whole;                                                          // the book in place
        std::vector<std::string> answers;                                           // of the retry
    };
    std::string original = bookBytes('a');
    std::string changed = bookBytes('x');
    // The answers tell the paths apart: 206 brings the missing bytes. 200 to a range request
    // brings a changed book whole, so the old 1000 bytes must go. A request without a range
    // follows when there was no ETag to tell versions by. 416 comes when the range starts at byte
    // 3000 of 3000, so nothing is missing and the temporary is the book.
    std::vector<Case> cases = {
        {"the rest, appended", "\"v1\"", [](FixtureRoute &, const std::string &) {}, original, {"bytes=1000- 206"}},
        {"changed between the cut and the retry: whole again",
         "\"v1\"",
         [&](FixtureRoute &route, const std::string &) {
             route.body = changed;
             route.etag = "\"v2\"";
         },
         changed,
         {"bytes=1000- 200"}},
        {"no ETag: nothing kept, asked for whole", "", [](FixtureRoute &, const std::string &) {}, original, {"- 200"}},
        // As a kill after its last byte leaves it.
        {"whole already",
         "\"v1\"",
         [&](FixtureRoute &, const std::string &temporary) { writeFile(temporary, original); },
         original,
         {"bytes=3000- 416"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The book and its folder are removed and its uuid is forgotten, so that each case
        // downloads it anew.
        freeUuidList(&uuidsOnDevice);
        fs::remove_all(booksdir_ + "/A");
        FixtureRoute route = file(1, original);
        route.etag = c.etag;
        route.cutAfter = 1000;
        server_->serve({page(entryXml(1, "Title", "A")), route});
        BookList list;
        ASSERT_EQ(harvest(&list), 1);
        newCycle();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_THROW(downloadBooks(cycle(), list.books, list.count), ErrorJump) << "a cut ends the cycle";
        std::string temporary = booksdir_ + "/A/.Title.epub.part";
        // Without an ETag nobody could tell later whether the kept bytes belong to the version
        // then served, so no temporary stays.
        EXPECT_EQ(exists(temporary), !c.etag.empty());
        if (!c.etag.empty()) {
            EXPECT_EQ(readFile(temporary), original.substr(0, 1000));
        }
        EXPECT_EQ(exists(partialsPath()), !c.etag.empty()) << "a record only while a temporary is there";

        // -1 lifts the cut. The change of the case is applied before the route is served, because
        // some cases alter the route itself.
        route.cutAfter = -1;
        c.between(route, temporary);
        server_->serve({page(entryXml(1, "Title", "A")), route});
        server_->clearRequests();
        newCycle();
        EXPECT_EQ(downloadBooks(cycle(), list.books, list.count), 1);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(booksdir_ + "/A/Title.epub"), c.whole);
        EXPECT_EQ(bookAnswers(), c.answers);
        // The temporary became the book or was removed; either way the book is the only file in
        // the folder.
        EXPECT_EQ(folder(booksdir_ + "/A"), std::vector<std::string>{"Title.epub"});
        EXPECT_FALSE(exists(partialsPath())) << "its record went with the temporary";
    }
}

TEST_F(BookDownload, AfterARestartOnlyTheBytesThatCountAreKept)
{
    // A kill within the boot loses nothing written; a reboot keeps only what
    // was flushed before the record claimed it.
    std::string whole = bookBytes('a');
    struct Case {
        const char *name;
        bool reboot;
        std::string after;  // written to the temporary after the cut
        const char *range;
    };
    // After the cut the temporary has 1000 bytes, and 500 more are added. Within the same boot
    // what was written is still there, so the request goes on from 1500. After a reboot the added
    // bytes may be anything, here '?', so the file counts up to the 1000 that were flushed and the
    // request starts there.
    for (const Case &c : {Case{"killed, same boot", false, whole.substr(1000, 500), "bytes=1500-"},
                          Case{"power cut", true, std::string(500, '?'), "bytes=1000-"}}) {
        SCOPED_TRACE(c.name);
        freeUuidList(&uuidsOnDevice);
        fs::remove_all(booksdir_ + "/A");
        std::string boot = dir_.file("boot_id");
        writeFile(boot, "11111111-2222-3333-4444-555555555555\n");
        // The pointer refers to the local string, which has to live as long as downloads in this
        // round read it.
        bootIdFile = boot.c_str();
        // Reads the state anew under the test's boot id, so that the record made by the cut below
        // carries this boot.
        loadPartials(nullptr);
        FixtureRoute route = file(1, whole);
        route.etag = "\"v1\"";
        route.cutAfter = 1000;
        server_->serve({page(entryXml(1, "Title", "A")), route});
        BookList list;
        ASSERT_EQ(harvest(&list), 1);
        newCycle();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_THROW(downloadBooks(cycle(), list.books, list.count), ErrorJump);
        std::string temporary = booksdir_ + "/A/.Title.epub.part";
        // Writes the old content and the extra bytes together, in place of an append.
        writeFile(temporary, readFile(temporary) + c.after);

        if (c.reboot)
            writeFile(boot, "99999999-2222-3333-4444-555555555555\n");
        // Stands for the restart of the program: what is known of partials comes from the disk
        // again and is judged by the boot id as it is now.
        loadPartials(nullptr);
        route.cutAfter = -1;
        server_->serve({page(entryXml(1, "Title", "A")), route});
        server_->clearRequests();
        newCycle();
        EXPECT_EQ(downloadBooks(cycle(), list.books, list.count), 1);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // In the power cut case a single '?' kept by mistake would show here.
        EXPECT_EQ(readFile(booksdir_ + "/A/Title.epub"), whole);
        EXPECT_EQ(bookAnswers(), std::vector<std::string>{std::string(c.range) + " 206"});
    }
}

// With 3000 bytes and a cut after 1200 of each answer, the first cycle ends at 1200 and the second
// at 2400. The third needs just 600 more, which is below the cut, so the book arrives.
TEST_F(BookDownload, ABookCutAgainAndAgainGetsFurtherEachTime)
{
    std::string whole = bookBytes('a');
    FixtureRoute route = file(1, whole);
    route.etag = "\"v1\"";
    route.cutAfter = 1200;  // of each answer
    server_->serve({page(entryXml(1, "Title", "A")), route});
    BookList list;
    ASSERT_EQ(harvest(&list), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int arrived = 0;
    // Five cycles are more than the three needed, and the limit ends the loop if a download makes
    // no progress. A cut throws before the assignment, so `arrived` stays 0 and the loop goes on.
    for (int cycles = 0; cycles < 5 && arrived == 0; cycles++) {
        newCycle();
        try {
            arrived = downloadBooks(cycle(), list.books, list.count);
        } catch (const ErrorJump &) {
        }
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(arrived, 1);
    EXPECT_EQ(readFile(booksdir_ + "/A/Title.epub"), whole);
    EXPECT_EQ(bookAnswers(), (std::vector<std::string>{"- 200", "bytes=1200- 206", "bytes=2400- 206"}));
}

// For faults that come before any request: built on BooksTest, without the fixture server and the
// cycle of the other class.
class BookDownloadDeath : public BooksTest {
protected:
    void SetUp() override
    {
        BooksTest::SetUp();
        loadOwedRefresh();
        clearFailedBooks();
    }
    void TearDown() override
    {
        BooksTest::TearDown();
        noteBooksStorage();
    }
};

// The download creates the author's folder but not the books folder above it. With that one
// missing, the creation of "missing/A" fails with ENOENT and the program exits.
TEST_F(BookDownloadDeath, FolderThatCannotBeCreatedIsFatal)
{
    std::string missing = dir_.file("missing");
    config.booksdir = missing.c_str();
    // Gives the relative link of the book a base to resolve against. The pattern below has to
    // match stderr as a whole, so a report of a failed connection would break the test.
    calibreBaseURL = "http://127.0.0.1:9";
    HandBook book("T", "A", {{"application/epub+zip", "/get/epub/1/calibre"}});
    DownloadCycle cycle;
    EXPECT_EXIT(downloadBook(cycle, book.get()), testing::ExitedWithCode(1),
                std::string("^") + stampRegex + "Error creating directory " + missing +
                    "/A: No such file or directory\n$");
}

}  // namespace

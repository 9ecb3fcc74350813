/*
 * Exercises the list of UUIDs with its hash index, the downloaded-books file of raw 16-byte
 * records, and the scan that picks UUIDs out of Calibre's JSON metadata. The fixture's tests share
 * the globals uuidsOnDevice, errorDetails and config, which SetUp() clears or points at files in a
 * temporary folder; a test then writes a file, loads it and compares held() and the last report.
 * Conditions that end the process are checked in a child process. The streaming scan is also held
 * against a jsmn-based one, which serves as the reference for verdicts and UUIDs on the same
 * tables of cases and on generated texts.
 */
#include "uuids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "error.h"
#include "jsmn_scan.h"
#include "support.h"

using testsupport::logLineRegex;
using testsupport::readFile;
using testsupport::regexQuote;
using testsupport::stampRegex;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Distinct texts in lower case, the form that unparse() returns, so that they can be compared with
// held() as plain strings.
const char *const A = "0b6e3a5c-8f7e-4d2a-9c1b-3e5f7a9b1c2d";
const char *const B = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
const char *const C = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const char *const Zero = "00000000-0000-0000-0000-000000000000";

// uuid_t is an array type, which a function cannot return and a std::vector cannot hold; the
// struct around it can be copied like any value.
struct Uuid {
    uuid_t bytes;
};

Uuid parse(const std::string &text)
{
    Uuid u;
    // ADD_FAILURE() is used because the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    if (uuid_parse(text.c_str(), u.bytes) != 0)
        ADD_FAILURE() << "bad UUID in a test: " << text;
    return u;
}

std::string unparse(const unsigned char *bytes)
{
    // Room for 36 characters and the terminating NUL.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return text;
}

// The 16-byte record of a UUID, as the downloaded-books file holds it.
std::string record(const char *text)
{
    Uuid u = parse(text);
    return std::string(reinterpret_cast<const char *>(u.bytes), sizeof u.bytes);
}

// One metadata object holding just a "uuid".
std::string book(const char *uuid) { return std::string("{\"uuid\":\"") + uuid + "\"}"; }

// A distinct, deterministic UUID for each n.
Uuid numbered(uint64_t n)
{
    Uuid u;
    // The added 1 keeps n = 0 from starting at zero, where the shifts and products below would
    // stay zero and give the all-zero UUID. With x = 1 the first round leaves x equal to the
    // multiplier, so the first byte of numbered(0) is its top byte, 0xbf.
    uint64_t x = n * 0x9e3779b97f4a7c15ULL + 1;
    for (int i = 0; i < 16; i++) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        u.bytes[i] = static_cast<unsigned char>(x >> 56);
    }
    return u;
}

// Leaves a Unix socket at `path`: stat() sees it, open() fails with ENXIO.
void makeSocket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path: copy() adds no terminating NUL, so the end of the
    // string is one of the zeros that addr{} put there.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the name that bind() created, so the socket file
    // stays at the path for the test.
    close(fd);
}

// Gives each test an empty device list, no pending report and two paths of its own. Neither file
// exists until a test writes it, which is how the tests for missing files work.
class UuidsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freeUuidList(&uuidsOnDevice);
        clearError();
        // config receives pointers into the fixture's strings, so those strings must stay
        // unchanged while a test runs. A test that points config at a local string has to keep
        // that string alive for as long as the loaders may use it.
        config.downloadedbooksfile = downloaded.c_str();
        config.calibremetadatafile = metadata.c_str();
    }
    void TearDown() override
    {
        freeUuidList(&uuidsOnDevice);
        clearError();
    }

    // The set's UUIDs in their order, as text.
    static std::vector<std::string> held()
    {
        std::vector<std::string> out;
        // Walks the array itself and not the index, so a comparison with held() shows order and
        // duplicates, which uuidIsOnDevice() cannot.
        for (unsigned i = 0; i < uuidsOnDevice.count; i++)
            out.push_back(unparse(uuidsOnDevice.uuids[i]));
        return out;
    }

    static void expectNoReport()
    {
        EXPECT_EQ(errorDetails.level, 0);
        EXPECT_EQ(errorDetails.text, nullptr) << errorDetails.text;
    }

    static void expectReport(int level, const std::string &text)
    {
        EXPECT_EQ(errorDetails.level, level);
        // Must come before the comparison: comparing a null char pointer with a std::string is
        // undefined. The ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_NE(errorDetails.text, nullptr);
        EXPECT_EQ(errorDetails.text, text);
    }

    // Has to be declared before the two paths, because members are initialised in the order of
    // their declaration and both initialisers call dir.file().
    TempDir dir;
    std::string downloaded = dir.file("downloaded");
    std::string metadata = dir.file("metadata.calibre");
};

using UuidsDeathTest = UuidsTest;

// ---- The set and its index ----

TEST_F(UuidsTest, EmptySetKnowsNothing)
{
    // The all-zero UUID is asked for as well, since it is the value most easily mistaken for an
    // empty entry.
    EXPECT_EQ(uuidIsOnDevice(parse(Zero).bytes), 0);
    EXPECT_EQ(uuidIsOnDevice(parse(A).bytes), 0);
}

TEST_F(UuidsTest, CapacityGrowsInStepsOf16)
{
    // The array grows by a fixed 16 and does not double: the 17th UUID makes the capacity 32, and
    // the 33rd makes it 48 rather than 64.
    const std::vector<std::pair<unsigned, unsigned>> countToCapacity = {
        {1, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48}};
    unsigned pushed = 0;
    for (auto [count, capacity] : countToCapacity) {
        // pushed runs on across the pairs, so each one adds only what is missing to its count;
        // going from 17 to 32 pushes 15 more.
        while (pushed < count)
            pushUUID(&uuidsOnDevice, numbered(pushed++).bytes);
        EXPECT_EQ(uuidsOnDevice.count, count);
        EXPECT_EQ(uuidsOnDevice.capacity, capacity) << "after " << count << " UUIDs";
    }
}

TEST_F(UuidsTest, DuplicatesAreListedTwiceAndFound)
{
    pushUUID(&uuidsOnDevice, parse(A).bytes);
    pushUUID(&uuidsOnDevice, parse(B).bytes);
    pushUUID(&uuidsOnDevice, parse(A).bytes);
    // A push does not look for an existing entry, so the third one is listed again, while the
    // lookup answers 1 however often a UUID is held.
    EXPECT_EQ(held(), (std::vector<std::string>{A, B, A}));
    EXPECT_EQ(uuidIsOnDevice(parse(A).bytes), 1);
    EXPECT_EQ(uuidIsOnDevice(parse(B).bytes), 1);
    EXPECT_EQ(uuidIsOnDevice(parse(C).bytes), 0);
}

TEST_F(UuidsTest, PushCopiesFromTheListItself)
{
    // The 17th push moves the array that its argument points into.
    for (unsigned i = 0; i < 16; i++)
        pushUUID(&uuidsOnDevice, numbered(i).bytes);
    pushUUID(&uuidsOnDevice, uuidsOnDevice.uuids[3]);
    EXPECT_EQ(unparse(uuidsOnDevice.uuids[16]), unparse(numbered(3).bytes));
}

TEST_F(UuidsTest, IndexFindsEveryHeldUuidAcrossRehashes)
{
    // Neighbours one bit apart and the all-zero UUID stress the probing.
    std::vector<Uuid> held;
    held.push_back(parse(Zero));
    for (uint64_t n = 0; n < 3000; n++)
        held.push_back(numbered(n));
    for (unsigned i = 0; i < 64; i++) {
        Uuid u = parse(Zero);
        // The held neighbours get the even last bytes 2 to 128. The odd ones, 1 to 127, are left
        // for the lookups at the end that must fail.
        u.bytes[15] = static_cast<unsigned char>(2 * i + 2);
        held.push_back(u);
    }
    for (const Uuid &u : held)
        pushUUID(&uuidsOnDevice, u.bytes);

    // ASSERT stops at the first miss; EXPECT could print thousands of failures for one broken
    // index.
    for (const Uuid &u : held)
        ASSERT_EQ(uuidIsOnDevice(u.bytes), 1) << unparse(u.bytes);
    // numbered(3000) to numbered(5999) were not pushed, so a lookup has to end with a no even
    // though the index is well filled.
    for (uint64_t n = 3000; n < 6000; n++)
        ASSERT_EQ(uuidIsOnDevice(numbered(n).bytes), 0) << n;
    for (unsigned i = 0; i < 64; i++) {
        Uuid u = parse(Zero);
        // Each odd value differs in a single bit from a held UUID or from the all-zero one, so the
        // lookup must compare the whole UUID and not trust a slot that merely lies close.
        u.bytes[15] = static_cast<unsigned char>(2 * i + 1);
        ASSERT_EQ(uuidIsOnDevice(u.bytes), 0) << unparse(u.bytes);
    }
}

// Indexes 32 UUIDs and writes the index's slots to `path`; ends the process.
[[noreturn]] void writeIndexLayout(const std::string &path)
{
    UuidList list = {0, 0, nullptr, nullptr, 0, 0};
    for (uint64_t n = 0; n < 32; n++)
        pushUUID(&list, numbered(n).bytes);
    // The slots are written as raw memory. That is enough here, because the files are compared
    // only with each other, and both come from the same binary.
    writeFile(path, std::string(reinterpret_cast<const char *>(list.index), list.indexSize * sizeof *list.index));
    // Ends the child at once, without exit handlers, and with the status 0 that EXPECT_EXIT waits
    // for.
    _exit(0);
}

// The index's hash is keyed afresh in each process, so that no server can
// pick UUIDs that share a slot: two runs place the same UUIDs differently.
TEST(UuidIndexDeathTest, EachRunKeysTheHashAfresh)
{
#ifdef TOMEWICK_TEST_EMULATED
    GTEST_SKIP() << "the emulator cannot run this binary again in a new process";
#endif
    // A threadsafe death test runs this test again in a new process, whose
    // key is not drawn yet; it finds the parent's folder in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the first process the variable is unset, so the test makes a folder and publishes it
    // below. The child runs the same test from its start, finds the variable set and leaves `own`
    // empty, so that both processes use one folder.
    const char *inherited = getenv("TOMEWICK_TEST_LAYOUTS");
    std::optional<TempDir> own;
    if (inherited == nullptr)
        own.emplace();
    const std::string folder = inherited != nullptr ? inherited : own->path().string();
    setenv("TOMEWICK_TEST_LAYOUTS", folder.c_str(), 1);

    std::vector<std::string> layouts;
    for (const char *run : {"first", "second"}) {
        const std::string path = folder + "/" + run;
        // The statement runs in the child, whose memory is lost to this process; the layout can
        // come back only through the file, which is read right after the child has ended.
        EXPECT_EXIT(writeIndexLayout(path), testing::ExitedWithCode(0), "");
        layouts.push_back(readFile(path));
    }
    // Left set, the variable would make a repeated run in this process take itself for a child and
    // use the old folder.
    unsetenv("TOMEWICK_TEST_LAYOUTS");
    // 32 UUIDs give an index of 64 four-byte slots, 256 bytes. The sizes are checked first, so
    // that a difference between the layouts can only come from where the UUIDs were placed.
    ASSERT_EQ(layouts[0].size(), 64 * sizeof(uint32_t));
    ASSERT_EQ(layouts[1].size(), layouts[0].size());
    // EXPECT_TRUE on the comparison keeps the binary layouts out of the failure message.
    EXPECT_TRUE(layouts[0] != layouts[1]) << "both runs laid the UUIDs out alike: the key is fixed";
}

// ---- The downloaded-books file ----

TEST_F(UuidsTest, MissingFileWarnsAndTheFirstDownloadCreatesIt)
{
    testing::internal::CaptureStderr();
    loadUUIDsDownloaded();
    std::string log = testing::internal::GetCapturedStderr();

    std::string message = "Error stat()ing downloaded books file " + downloaded + ": No such file or directory";
    // The match covers the whole capture, so the missing file has to give exactly one stamped
    // line.
    EXPECT_TRUE(testing::internal::RE::FullMatch(log, std::string(stampRegex) + regexQuote(message) + "\n")) << log;
    expectReport(ERROR_WARNING, message);
    EXPECT_EQ(uuidsOnDevice.count, 0U);
    EXPECT_EQ(uuidsOnDevice.uuids, nullptr);

    // The mode of a new file depends on the process's umask. It is fixed at 022 for the first
    // append, so that the expected 0644 does not depend on the environment, and is then put back.
    mode_t old = umask(022);
    rememberUUID(parse(A).bytes);
    umask(old);
    EXPECT_EQ(readFile(downloaded), record(A));
    struct stat st;
    ASSERT_EQ(stat(downloaded.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(uuidIsOnDevice(parse(A).bytes), 1);
}

TEST_F(UuidsTest, LoadsWholeRecordsAndIgnoresATrailingPartOfOne)
{
    const std::string all = record(A) + record(B) + record(C);
    // The sizes surround the record boundaries: 40 bytes are two records and half of a third, and
    // 47 is one byte short of three. Both load as two UUIDs and, as the check for no report shows,
    // without a warning.
    const struct {
        size_t size;
        std::vector<std::string> uuids;
    } cases[] = {
        {0, {}},
        {16, {A}},
        {40, {A, B}},
        {47, {A, B}},
        {48, {A, B, C}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("file of " + std::to_string(c.size) + " bytes");
        clearError();
        writeFile(downloaded, all.substr(0, c.size));
        loadUUIDsDownloaded();
        expectNoReport();
        EXPECT_EQ(held(), c.uuids);
        // A load reserves exactly what the file holds, so the list has no room to spare and the
        // next push adds a whole step: 3 becomes 19.
        EXPECT_EQ(uuidsOnDevice.capacity, c.uuids.size());
        for (const std::string &u : c.uuids)
            EXPECT_EQ(uuidIsOnDevice(parse(u).bytes), 1);

        // The extra UUID must also be gone after the next case's load, whose held() is compared
        // with the file's UUIDs alone.
        pushUUID(&uuidsOnDevice, parse(Zero).bytes);
        EXPECT_EQ(uuidsOnDevice.capacity, c.uuids.size() + 16);

        // The same file into a list that held something: replaced.
        UuidList list = {0, 0, nullptr, nullptr, 0, 0};
        pushUUID(&list, parse(Zero).bytes);
        int fd = open(downloaded.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Reads through a descriptor that the caller opened and still closes itself; the path is
        // passed along beside it.
        loadUUIDsDownloadedFrom(fd, downloaded.c_str(), &list);
        close(fd);
        expectNoReport();
        EXPECT_EQ(list.count, c.uuids.size());
        EXPECT_EQ(list.capacity, c.uuids.size());
        for (unsigned i = 0; i < list.count; i++)
            EXPECT_EQ(unparse(list.uuids[i]), c.uuids[i]);
        // The all-zero UUID was pushed before the load, so finding it now would mean that the
        // index still described the old contents.
        EXPECT_EQ(uuidListContains(&list, parse(Zero).bytes), 0);
        freeUuidList(&list);
    }
}

TEST_F(UuidsTest, RememberAppendsExactlyOneRecordAndKnowsItAtOnce)
{
    writeFile(downloaded, record(A) + record(B));
    loadUUIDsDownloaded();
    ASSERT_EQ(uuidIsOnDevice(parse(C).bytes), 0);

    rememberUUID(parse(C).bytes);
    // The new UUID is known without another load: remembering it changes the file and the list in
    // memory together.
    EXPECT_EQ(uuidIsOnDevice(parse(C).bytes), 1);
    EXPECT_EQ(readFile(downloaded), record(A) + record(B) + record(C));
    EXPECT_EQ(held(), (std::vector<std::string>{A, B, C}));
    expectNoReport();
}

TEST_F(UuidsTest, PartialRecordIsDroppedBeforeAppending)
{
    // What a crash in the middle of an append leaves behind.
    writeFile(downloaded, record(A) + record(B) + record(C).substr(0, 8));
    // The eight bytes of the cut record are ignored here but stay in the file; only the next
    // append removes them.
    loadUUIDsDownloaded();
    ASSERT_EQ(held(), (std::vector<std::string>{A, B}));

    rememberUUID(parse(C).bytes);
    // Had C simply been added at byte 40, it would straddle two records, and each later record
    // would be read eight bytes out of step. The file must be cut back to 32 bytes before the
    // append.
    EXPECT_EQ(readFile(downloaded), record(A) + record(B) + record(C));

    // A fresh load must agree with the list in memory, which shows that the file alone is enough
    // after a restart.
    loadUUIDsDownloaded();
    EXPECT_EQ(held(), (std::vector<std::string>{A, B, C}));
}

TEST_F(UuidsTest, ABatchIsAppendedAfterACutPartialRecordInOrder)
{
    writeFile(downloaded, record(A) + record(B).substr(0, 5));
    loadUUIDsDownloaded();
    uuid_t batch[2];
    uuid_copy(batch[0], parse(C).bytes);
    uuid_copy(batch[1], parse(B).bytes);
    // With a count of 0 even the five stray bytes stay: the file is cut only when something is to
    // be appended.
    rememberUUIDs(batch, 0);
    EXPECT_EQ(readFile(downloaded), record(A) + record(B).substr(0, 5)) << "an empty batch writes nothing";

    rememberUUIDs(batch, 2);
    // The file shrinks from 21 to 16 bytes and then gains two records, in the order of the batch
    // and not of the earlier partial record.
    EXPECT_EQ(readFile(downloaded), record(A) + record(C) + record(B));
    EXPECT_EQ(held(), (std::vector<std::string>{A, C, B}));
    expectNoReport();
}

TEST_F(UuidsTest, UnreadableRecordsAreReportedAndLeftOut)
{
    // A folder at the path: stat() and open() succeed, every read fails.
    ASSERT_EQ(mkdir(downloaded.c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(stat(downloaded.c_str(), &st), 0);
    // The loader takes the number of records from the size that stat() reports, so a folder
    // smaller than one record would cause no read and no failure to check.
    if (st.st_size < 16)
        GTEST_SKIP() << "this file system gives folders no size";

    testing::internal::CaptureStderr();
    loadUUIDsDownloaded();
    std::string log = testing::internal::GetCapturedStderr();
    expectReport(ERROR_WARNING, "Error reading downloaded books file " + downloaded + ": Is a directory");
    // Each record that cannot be read gives a line of its own, and the load goes on: a folder of
    // 4096 bytes gives 256 lines.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), st.st_size / 16);
    EXPECT_EQ(uuidsOnDevice.count, 0U);
    EXPECT_EQ(uuidIsOnDevice(parse(Zero).bytes), 0);
}

TEST_F(UuidsDeathTest, MissingFolderMakesTheFirstDownloadFatal)
{
    std::string path = dir.file("missing") + "/downloaded";
    config.downloadedbooksfile = path.c_str();
    // The same missing file is only a warning to the load, which cannot tell a first start from a
    // missing folder. The append below creates files but not folders, and so ends the process.
    loadUUIDsDownloaded();
    expectReport(ERROR_WARNING, "Error stat()ing downloaded books file " + path + ": No such file or directory");

    EXPECT_EXIT(rememberUUID(parse(A).bytes), testing::ExitedWithCode(1),
                logLineRegex("Error opening downloaded books file " + path + ": No such file or directory"));
}

TEST_F(UuidsDeathTest, UnusableFileEndsTheLoad)
{
    writeFile(dir.file("plain"), "");
    // A path that runs through a plain file fails with ENOTDIR. Unlike ENOENT, which stands for a
    // file not created yet, this ends the process.
    std::string underFile = dir.file("plain") + "/downloaded";
    config.downloadedbooksfile = underFile.c_str();
    EXPECT_EXIT(loadUUIDsDownloaded(), testing::ExitedWithCode(1),
                logLineRegex("Error stat()ing downloaded books file " + underFile + ": Not a directory"));

    // With a socket the stat() succeeds and the open() fails, which reaches the second of the two
    // fatal messages.
    makeSocket(downloaded);
    config.downloadedbooksfile = downloaded.c_str();
    EXPECT_EXIT(loadUUIDsDownloaded(), testing::ExitedWithCode(1),
                logLineRegex("Error opening downloaded books file " + downloaded + ": No such device or address"));
}

TEST_F(UuidsDeathTest, FailedWriteIsFatal)
{
    if (!testsupport::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // On Linux /dev/full can be opened for writing but fails each write with ENOSPC, which gives a
    // full storage without filling one.
    config.downloadedbooksfile = "/dev/full";
    EXPECT_EXIT(rememberUUID(parse(A).bytes), testing::ExitedWithCode(1),
                logLineRegex("Error writing to downloaded books file /dev/full: No space left on device"));
}

// ---- Calibre's metadata file ----

TEST_F(UuidsTest, LoadKeepsDownloadedBooksFirstAndDuplicates)
{
    writeFile(downloaded, record(A));
    writeFile(metadata, std::string("[{\"uuid\": \"") + B + "\"}, {\"uuid\": \"" + A + "\"}]");
    loadUUIDs();
    expectNoReport();
    // The downloaded books come first, then Calibre's in file order; A is in both files and stays
    // listed twice.
    EXPECT_EQ(held(), (std::vector<std::string>{A, B, A}));
    // The downloaded file is loaded with a capacity of exactly 1, and the first of Calibre's two
    // books makes it grow by 16.
    EXPECT_EQ(uuidsOnDevice.capacity, 17U);
    EXPECT_EQ(uuidIsOnDevice(parse(A).bytes), 1);
    EXPECT_EQ(uuidIsOnDevice(parse(B).bytes), 1);
}

TEST_F(UuidsTest, MissingDownloadedFileStillLoadsCalibresBooks)
{
    writeFile(metadata, "[" + book(B) + "]");
    loadUUIDs();
    // The warning is still the last report, since reading Calibre's file added none, and it did
    // not keep that file from being read.
    expectReport(ERROR_WARNING, "Error stat()ing downloaded books file " + downloaded + ": No such file or directory");
    EXPECT_EQ(held(), (std::vector<std::string>{B}));
}

TEST_F(UuidsTest, MissingMetadataWarnsAndKeepsTheDownloadedBooks)
{
    writeFile(downloaded, record(A));
    loadUUIDs();
    expectReport(ERROR_WARNING, "Error opening calibre metadata file " + metadata + ": No such file or directory");
    EXPECT_EQ(held(), (std::vector<std::string>{A}));
}

TEST_F(UuidsTest, ManyBooksAmongOtherKeysInFileOrder)
{
    std::string json = "[\n";
    std::vector<std::string> expected;
    for (uint64_t n = 0; n < 2000; n++) {
        std::string u = unparse(numbered(n).bytes);
        expected.push_back(u);
        json += n == 0 ? "  {\n" : ",\n  {\n";
        json += "    \"authors\": [\"Author " + std::to_string(n) + "\"],\n";
        // The other keys put strings, a number, null and nested containers around each UUID. A
        // book takes more than 150 bytes, so the text exceeds 300,000 bytes and the scan has to
        // carry its state over many reads.
        json += "    \"identifiers\": {\"isbn\": \"97800000" + std::to_string(n) + "\"},\n";
        json += "    \"series_index\": null, \"size\": " + std::to_string(1000 + n) + ",\n";
        json += "    \"uuid\": \"" + u + "\",\n";
        json += "    \"user_metadata\": {}, \"tags\": []\n  }";
    }
    json += "\n]\n";
    writeFile(metadata, json);
    loadUUIDsCalibre();
    expectNoReport();
    EXPECT_EQ(held(), expected);
}

struct ScanCase {
    const char *name;
    std::string json;
    std::vector<std::string> uuids;
};

// googletest finds this overload through the type's namespace and prints the name; otherwise a
// failure would show the raw contents of the struct.
void PrintTo(const ScanCase &c, std::ostream *out) { *out << c.name; }

// An array whose books' UUID texts start at the given offsets, padded with
// blanks to `total` bytes: for placing UUIDs on the 128-byte read boundaries.
std::string placed(size_t total, const std::vector<std::pair<size_t, const char *>> &books)
{
    std::string json = "[";
    for (const auto &[offset, uuid] : books) {
        // More than the opening bracket means that a book is already there and a comma is needed.
        if (json.size() > 1)
            json += ",";
        const size_t lead = std::string("{\"uuid\":\"").size();
        // Checked before the subtraction below, which is unsigned and would wrap round to a huge
        // number of blanks.
        if (json.size() + lead > offset) {
            ADD_FAILURE() << "books overlap at " << offset;
            return json;
        }
        // The lead {"uuid":" is 9 characters long. For an offset of 110 in a text that holds only
        // "[", 100 blanks are added, and the UUID then starts at 1 + 100 + 9 = 110.
        json.append(offset - lead - json.size(), ' ');
        json += book(uuid);
    }
    if (json.size() + 1 > total) {
        ADD_FAILURE() << "books do not fit in " << total;
        return json;
    }
    // Leaves one byte for the closing bracket, so the text is exactly `total` bytes. A book at 128
    // - 3 - 36 = 89 ends there without padding: its UUID fills bytes 89 to 124, and the quote,
    // brace and bracket take the last three.
    json.append(total - 1 - json.size(), ' ');
    return json + "]";
}

// Adds the parameter to the fixture, so each row of the table runs as a test of its own with fresh
// paths and an empty list.
class MetadataScanTest : public UuidsTest, public testing::WithParamInterface<ScanCase> {};

TEST_P(MetadataScanTest, AddsTheUuidsThatFollowUuidStrings)
{
    writeFile(metadata, GetParam().json);
    loadUUIDsCalibre();
    expectNoReport();
    EXPECT_EQ(held(), GetParam().uuids);
}

const std::vector<ScanCase> &scanCases()
{
    // The string "uuid" makes the next token its value, whether or not it stands as a key. In
    // ["uuid","uuid",A] the second string is the value of the first and is not tested as a key, so
    // A is not taken. A container as the value is walked into, so {"uuid":["uuid",A]} yields A.
    static const std::vector<ScanCase> cases = {
        ScanCase{"Empty", "", {}},
        ScanCase{"WhiteSpace", " \n\t\r\n ", {}},
        ScanCase{"EmptyArray", "[]", {}},
        ScanCase{"TwoBooksInFileOrder",
                 "[{\"title\":\"x\",\"uuid\":\"" + std::string(B) + "\"},{\"uuid\":\"" + A + "\",\"title\":\"y\"}]",
                 {B, A}},
        ScanCase{"SameUuidTwice", "[" + book(A) + "," + book(A) + "]", {A, A}},
        ScanCase{"UppercaseHex", "{\"uuid\":\"F47AC10B-58CC-4372-A567-0E02B2C3D479\"}", {B}},
        ScanCase{"AllZeroUuid", book(Zero), {Zero}},
        ScanCase{"NestedAnywhere", "{\"a\":{\"b\":[" + book(A) + "]},\"uuid\":\"" + B + "\"}", {A, B}},
        ScanCase{"NullValueThenGoesOn", "[{\"uuid\":null}," + book(A) + "]", {A}},
        ScanCase{"NumberValueThenGoesOn", "[{\"uuid\":42}," + book(A) + "]", {A}},
        ScanCase{"TrueValue", "{\"uuid\":true}", {}},
        ScanCase{"ObjectValueIsWalkedInto", "{\"uuid\":" + book(A) + "}", {A}},
        ScanCase{"ArrayValueIsWalkedInto", "{\"uuid\":[\"uuid\",\"" + std::string(A) + "\"]}", {A}},
        ScanCase{"ValueIsNeverTestedAsKey", "[\"uuid\",\"uuid\",\"" + std::string(A) + "\"]", {}},
        ScanCase{"UuidAsLastToken", "[\"" + std::string(A) + "\",\"uuid\"]", {}},
        ScanCase{"CapitalKey", "{\"UUID\":\"" + std::string(A) + "\"}", {}},
        ScanCase{"EscapedKey", "{\"uu\\u0069d\":\"" + std::string(A) + "\"}", {}},
        ScanCase{"NotAUuid", "[{\"uuid\":\"not-a-uuid\"}," + book(B) + "]", {B}},
        ScanCase{"UuidOneTooLong", "{\"uuid\":\"" + std::string(A) + "0\"}", {}},
        ScanCase{"EmptyValue", "{\"uuid\":\"\"}", {}},
        // The title "uuid" makes the next key the value; that book is lost.
        ScanCase{"TitleNamedUuid", "[{\"title\":\"uuid\",\"uuid\":\"" + std::string(A) + "\"}," + book(B) + "]", {B}},
        ScanCase{"Exactly128Bytes", placed(128, {{128 - 3 - 36, A}}), {A}},
        ScanCase{"OneByteShortOf128", placed(127, {{127 - 3 - 36, A}}), {A}},
        ScanCase{"OneByteInTheSecondRead", placed(129, {{129 - 3 - 36, A}}), {A}},
        ScanCase{"Exactly256BytesAcrossTheBoundary", placed(256, {{110, A}, {256 - 3 - 36, B}}), {A, B}},
        ScanCase{"UuidStartsOnTheBoundary", placed(200, {{128, C}}), {C}},
        ScanCase{"UuidAcrossThePieceBoundary", placed(65536 + 100, {{65536 - 10, A}}), {A}}};
    return cases;
}

// The lambda turns the row's name into the test's name, so names in the table have to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Json, MetadataScanTest, testing::ValuesIn(scanCases()),
    [](const testing::TestParamInfo<ScanCase> &param) { return std::string(param.param.name); });

struct FatalScanCase {
    const char *name;
    std::string json;
    const char *message;  // followed by the file's path
};

void PrintTo(const FatalScanCase &c, std::ostream *out) { *out << c.name; }

class MetadataScanDeathTest : public UuidsTest, public testing::WithParamInterface<FatalScanCase> {};

TEST_P(MetadataScanDeathTest, EndsTheProcessWithItsLine)
{
    writeFile(metadata, GetParam().json);
    // The scan ends the process, so it runs in a child; the expected line is the row's message
    // followed directly by the file's path.
    EXPECT_EXIT(loadUUIDsCalibre(), testing::ExitedWithCode(1), logLineRegex(GetParam().message + metadata));
}

// The two endings are kept apart: this one is for a text that stops too early, the next for one
// that breaks the syntax. The trailing space separates the message from the path.
const char *const Part = "Error: Unexpected end of file while reading calibre metadata file ";
const char *const Inval = "Error: Invalid JSON while reading calibre metadata file ";

const std::vector<FatalScanCase> &fatalScanCases()
{
    // In the rows built with placed() a complete array fills the first read or piece, and an open
    // string follows it. A verdict taken at that boundary would wrongly accept the text.
    static const std::vector<FatalScanCase> cases = {
        FatalScanCase{"UnclosedObject", "[{\"uuid\":\"" + std::string(A) + "\"", Part},
        FatalScanCase{"UnclosedArray", "[", Part},
        FatalScanCase{"UnclosedString", "{\"uuid\":\"0b6e3a5c", Part},
        FatalScanCase{"UnclosedStringAfterTheFirstRead", placed(128, {}) + "\"" + std::string(A), Part},
        FatalScanCase{"UnclosedStringAfterTheFirstPiece", placed(65536, {}) + "\"" + std::string(A), Part},
        FatalScanCase{"MismatchedBracket", "[" + book(A) + "}", Inval},
        FatalScanCase{"StrayClosingBrace", "{}}", Inval},
        FatalScanCase{"BadEscape", "{\"a\":\"\\q\"}", Inval},
        FatalScanCase{"ControlByteInPrimitive", "[tr\x01ue]", Inval},
        FatalScanCase{"NonAsciiPrimitive", "[caf\xc3\xa9]", Inval}};
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Json, MetadataScanDeathTest, testing::ValuesIn(fatalScanCases()),
    [](const testing::TestParamInfo<FatalScanCase> &param) { return std::string(param.param.name); });

TEST_F(UuidsDeathTest, UnusableMetadataFileIsFatal)
{
    makeSocket(metadata);
    EXPECT_EXIT(loadUUIDsCalibre(), testing::ExitedWithCode(1),
                logLineRegex("Error opening calibre metadata file " + metadata + ": No such device or address"));

    std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    config.calibremetadatafile = folder.c_str();
    // Opening a folder for reading works and the first read fails with EISDIR, so this reaches the
    // read error and not the open error.
    EXPECT_EXIT(loadUUIDsCalibre(), testing::ExitedWithCode(1),
                logLineRegex("Error reading calibre metadata file " + folder + ": Is a directory"));
}

// ---- The streaming scan against jsmn's two passes ----

// The streaming scan's verdict and UUIDs with the text cut into pieces of
// `piece` bytes.
MetadataVerdict scanInPieces(const std::string &text, size_t piece, UuidList *list)
{
    MetadataScanner scanner(list);
    // piece must be at least 1, or the loop would not advance. The last piece is shortened to what
    // is left, and an empty text goes straight to finish().
    for (size_t at = 0; at < text.size(); at += piece)
        scanner.feed(text.data() + at, std::min(piece, text.size() - at));
    // Only the end of the input can tell a truncated text from an unfinished one, so the verdict
    // is asked for after the last piece.
    return scanner.finish();
}

std::string describe(const std::string &text)
{
    std::string out;
    for (unsigned char c : text.substr(0, 200))
        out += c >= 32 && c < 127 ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
    return out;
}

// Same verdict as jsmn, and on an accepted text the same UUIDs in the same
// order, for the whole text, single bytes and pieces of 7.
void expectSameAsJsmn(const std::string &text)
{
    UuidList want = {0, 0, nullptr, nullptr, 0, 0};
    MetadataVerdict verdict = scanMetadataWithJsmn(text.data(), text.size(), &want);
    // The whole text goes in as one piece; max() turns the size 0 of an empty text into a valid
    // piece length. Single bytes split each token at every position, and 7 mixes whole and split
    // ones.
    for (size_t piece : {std::max<size_t>(text.size(), 1), size_t{1}, size_t{7}}) {
        UuidList got = {0, 0, nullptr, nullptr, 0, 0};
        EXPECT_EQ(scanInPieces(text, piece, &got), verdict) << "pieces of " << piece << ": " << describe(text);
        // The lists are not compared for a rejected text, so a scan may have added UUIDs before it
        // met the fault.
        if (verdict == MetadataVerdict::accepted) {
            EXPECT_EQ(got.count, want.count) << describe(text);
            // EXPECT_EQ does not stop on different counts, so the first condition keeps std::equal
            // from reading past the end of the shorter list.
            EXPECT_TRUE(got.count != want.count ||
                        std::equal(got.uuids, got.uuids + got.count, want.uuids,
                                   [](const uuid_t a, const uuid_t b) { return uuid_compare(a, b) == 0; }))
                << describe(text);
        }
        freeUuidList(&got);
    }
    freeUuidList(&want);
}

TEST(MetadataScanAgainstJsmn, AgreesOnTheTablesOfCases)
{
    for (const ScanCase &c : scanCases()) {
        SCOPED_TRACE(c.name);
        expectSameAsJsmn(c.json);
    }
    for (const FatalScanCase &c : fatalScanCases()) {
        SCOPED_TRACE(c.name);
        expectSameAsJsmn(c.json);
    }
}

// jsmn's own rules where they are least obvious, each held against jsmn too.
TEST(MetadataScanAgainstJsmn, KeepsJsmnsOddRules)
{
    using V = MetadataVerdict;
    // A NUL written inside a literal would end it when it is converted to std::string, so it is
    // added as a string of length 1.
    const std::string nul(1, '\0');
    // Two rows show the rank of the faults: in [}"abc the bracket is wrong at the second byte, yet
    // the unclosed string at the end makes the verdict truncated and not invalid.
    const struct {
        const char *name;
        std::string text;
        V verdict;
    } cases[] = {
        // The counting pass never looks at brackets: without a token they pass.
        {"StrayBracketsWithoutTokens", "}]:,", V::accepted},
        {"StrayBracketAfterAToken", "1]", V::invalid},
        // A bracket closes the innermost open container, whatever ':' and
        // ',' did before it; one that closes nothing is an error.
        {"ClosedArrayAfterColon", "[]:]", V::invalid},
        {"ClosedArrayAfterColonThenOpen", "[]:][", V::invalid},
        {"ClosedArrayWithoutColon", "[]]", V::invalid},
        {"ClosedObjectAfterColonOtherKind", "{}:]", V::invalid},
        {"ClosedObjectAfterCommaAndColon", "{},:\"a\"}", V::invalid},
        {"ClosedArrayAfterColonInALeafChain", "[\"a\"1\"a\"]:]", V::invalid},
        {"ColonsAndCommasInsideOneArray", "[1:2:3,,,]", V::accepted},
        {"ColonAfterAnInnerArray", "{\"a\":[1,2]:3}", V::accepted},
        {"CommaPastTheRootLeaf", "1,]", V::invalid},
        {"ColonChainIntoContainer", "1:2:[3]:4,]", V::invalid},
        // A NUL byte ends the text, except inside a string.
        {"NulEndsTheText", "[1]" + nul + "}}\x80", V::accepted},
        {"NulEndsAPrimitive", "[1" + nul + "]", V::truncated},
        {"NulInAString", "[\"a" + nul + "\"]", V::truncated},
        {"NulAfterABackslash", "[\"\\" + nul + "\"]", V::invalid},
        {"NulInAUnicodeEscape", "[\"\\u00" + nul + "\"]", V::truncated},
        {"BackslashLast", "\"\\", V::truncated},
        {"ShortUnicodeEscapeAtTheEnd", "\"\\u12", V::truncated},
        {"BadHexInUnicodeEscape", "\"\\u12g4\"", V::invalid},
        // A lexical fault anywhere outranks a structural one before it.
        {"UnclosedStringAfterMismatch", "[}\"abc", V::truncated},
        {"BadEscapeAfterMismatch", "[}\"\\q\"", V::invalid},
        // A primitive takes quotes and brackets and ends only at a delimiter.
        {"PrimitiveSwallowsQuote", "[a\"b]", V::accepted},
        {"PrimitiveAtTheEnd", "tru", V::accepted},
        {"DeleteByte", "[\x7f]", V::invalid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UuidList list = {0, 0, nullptr, nullptr, 0, 0};
        // The row is checked three ways: with jsmn, with scanMetadata() on the whole text, and
        // below in pieces. The expected verdict catches a mistake that both scans would share. The
        // list is freed after each use and must then be ready to be filled again.
        EXPECT_EQ(scanMetadataWithJsmn(c.text.data(), c.text.size(), &list), c.verdict);
        freeUuidList(&list);
        EXPECT_EQ(scanMetadata(c.text.data(), c.text.size(), &list), c.verdict);
        freeUuidList(&list);
        expectSameAsJsmn(c.text);
    }
}

// Texts strung together from JSON's pieces, the faults among them, with a
// fixed seed: the streaming scan must agree with jsmn on every one.
TEST(MetadataScanAgainstJsmn, AgreesOnGeneratedTexts)
{
    // Some fragments are halves, such as "uu and id", which form the key only when they meet,
    // while a lone quote or backslash changes the meaning of what follows it.
    const std::string fragments[] = {
        "{", "}", "[", "]", ":", ",", " ", "\n", "\"uuid\"", "\"" + std::string(A) + "\"",
        "\"" + std::string(B) + "\"", "\"x\"", "\"uu", "id\"", "1", "null", "tr", "\"\\u0069\"", "\"\\q\"",
        "\"\\", "\\u00", std::string(1, '\0'), "\x80", "\x01", "\"", "{\"uuid\":\"" + std::string(C) + "\"}",
    };
    // The seed makes a failure repeatable with the same standard library; the distributions may
    // give other values with a different one.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<size_t> pick(0, std::size(fragments) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    int accepted = 0;
    // Stops at the first disagreement, so that one fault does not print thousands of texts.
    for (int n = 0; n < 20000 && !HasFailure(); n++) {
        std::string text;
        // Draws the number of fragments once, from 0 to 40, so the empty text is among the cases.
        for (int k = length(random); k > 0; k--)
            text += fragments[pick(random)];
        UuidList list = {0, 0, nullptr, nullptr, 0, 0};
        accepted += scanMetadataWithJsmn(text.data(), text.size(), &list) == MetadataVerdict::accepted;
        freeUuidList(&list);
        expectSameAsJsmn(text);
    }
    // The generator reaches both sides of the verdict.
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, 19900);
}

// A deep nesting outgrows the scanner's first room for open containers, and
// then its first allocation.
TEST(MetadataScanAgainstJsmn, AgreesOnDeepNesting)
{
    std::string open, close;
    for (int i = 0; i < 1100; i++) {
        open += i % 3 == 0 ? "{\"k\":" : "[";
        // Put in front, so that the closing brackets come in the reverse order of the opening
        // ones. The innermost level, 1099, is an array, as 1099 % 3 is 1.
        close = (i % 3 == 0 ? "}" : "]") + close;
    }
    const std::string inner = "{\"uuid\":\"" + std::string(A) + "\"}";
    expectSameAsJsmn(open + inner + close);
    // Without the innermost "]" the next closing bracket is the "}" of level 1098, which meets an
    // array that is still open.
    expectSameAsJsmn(open + inner + close.substr(1));
    expectSameAsJsmn(open + inner + "]" + close.substr(1));
    UuidList list = {0, 0, nullptr, nullptr, 0, 0};
    std::string text = open + inner + close;
    // Agreement alone would also hold if both scans rejected the text, so the verdict and the one
    // UUID at the bottom are checked directly.
    EXPECT_EQ(scanMetadata(text.data(), text.size(), &list), MetadataVerdict::accepted);
    EXPECT_EQ(list.count, 1U);
    freeUuidList(&list);
}

}  // namespace

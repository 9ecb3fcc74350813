/*
 * Checks the file helpers against real files: taking a path apart, comparing and digesting
 * contents, replacing a file in one step, and cleaning up temporaries. Each test that writes does
 * so in a TempDir of its own, so no test sees another's files. Failures are provoked with missing
 * folders and with folders where a file is expected, and errno is then read straight after the
 * call, before anything else can change it. The process's file mode mask is the one shared setting
 * that is changed, and it is put back within the test.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

TEST(FolderOf, TheFolderThatHoldsAPath)
{
    // The result is usable as a folder in every case: the root stays "/" and a bare name gives
    // ".", not an empty string. A doubled slash inside the path is kept.
    const std::pair<const char *, const char *> cases[] = {
        {"/mnt/onboard/tomewick.ini", "/mnt/onboard"},
        {"/top", "/"},
        {"name", "."},
        {"relative/name", "relative"},
        {"/books//Author/T.epub", "/books//Author"},
    };
    for (const auto &[path, folder] : cases)
        EXPECT_EQ(folderOf(path), folder) << path;
}

TEST(SameContent, OnlyEqualBytesOfTwoReadableFiles)
{
    TempDir dir;
    writeFile(dir.file("a"), "the book");
    writeFile(dir.file("same"), "the book");
    writeFile(dir.file("other"), "the boot");
    writeFile(dir.file("longer"), "the book!");
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("empty2"), "");
    // The two large files differ only in their last byte, so a comparison that stopped early would
    // call them equal.
    std::string large(200 * 1024, 'x');
    writeFile(dir.file("large"), large);
    large.back() = 'y';
    writeFile(dir.file("large2"), large);
    fs::create_directory(dir.file("folder"));

    EXPECT_TRUE(sameContent(dir.file("a").c_str(), dir.file("same").c_str()));
    EXPECT_TRUE(sameContent(dir.file("empty").c_str(), dir.file("empty2").c_str()));
    EXPECT_FALSE(sameContent(dir.file("a").c_str(), dir.file("other").c_str()));
    EXPECT_FALSE(sameContent(dir.file("a").c_str(), dir.file("longer").c_str()));
    EXPECT_FALSE(sameContent(dir.file("large").c_str(), dir.file("large2").c_str())) << "beyond the first block";
    EXPECT_FALSE(sameContent(dir.file("a").c_str(), dir.file("missing").c_str()));
    // A folder can't be read as a file. If the failed read were taken for the end of the file, the
    // folder would equal the empty file.
    EXPECT_FALSE(sameContent(dir.file("empty").c_str(), dir.file("folder").c_str()));
}

// A digest is a hint to compare: the same bytes always give the same one,
// and a change anywhere (the partial last word, the length, past the first
// read block) gives another, in every length around a word's.
TEST(FileDigest, SameBytesSameDigestAnyChangeAnother)
{
    TempDir dir;
    auto digestOf = [&](const std::string &content) {
        writeFile(dir.file("f"), content);
        uint64_t digest = 0;
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // lambda that returns one.
        EXPECT_TRUE(fileDigest(dir.file("f").c_str(), &digest));
        return digest;
    };
    // Two blocks of 65536 bytes and 5 more, so the longest content ends in a partial word.
    std::string large(65536 * 2 + 5, 'x');
    for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{65539},
                          large.size()}) {
        SCOPED_TRACE(length);
        std::string content = large.substr(0, length);
        uint64_t digest = digestOf(content);
        EXPECT_EQ(digestOf(content), digest);
        // If a partial last word were only filled up with zeros, seven bytes and the same seven
        // with a zero byte behind them would give the same word; the length has to tell them
        // apart.
        EXPECT_NE(digestOf(content + '\0'), digest) << "the length counts";
        for (size_t at : {size_t{0}, length / 2, length - 1}) {
            // For length 0 there is no byte to change, and length - 1 has wrapped round to a huge
            // index that must not be used.
            if (length == 0)
                break;
            std::string changed = content;
            changed[at] ^= 1;
            EXPECT_NE(digestOf(changed), digest) << "byte " << at;
        }
    }
    uint64_t digest = 0;
    EXPECT_FALSE(fileDigest(dir.file("missing").c_str(), &digest));
}

TEST(ReplaceDurably, TheOldFileOrTheNewOneNeverAMix)
{
    TempDir dir;
    std::string path = dir.file("state");
    EXPECT_EQ(replaceDurably(path.c_str(), "first", 0644), WriteFailure::none);
    EXPECT_EQ(readFile(path), "first");
    // A temporary left by an earlier run must neither block the next replacement nor end up in the
    // file.
    writeFile(replacementPathFor(path.c_str()), "stale temporary of a kill");
    EXPECT_EQ(replaceDurably(path.c_str(), "second", 0644), WriteFailure::none);
    EXPECT_EQ(readFile(path), "second");
    EXPECT_FALSE(exists(path + ".tmp"));

    // No folder for the temporary: nothing changes.
    std::string nowhere = dir.file("missing/state");
    EXPECT_EQ(replaceDurably(nowhere.c_str(), "x", 0644), WriteFailure::create);
    EXPECT_EQ(errno, ENOENT);
    // A folder in the way of the rename: the temporary goes, errno stays.
    fs::create_directories(dir.file("taken/inside"));
    std::string taken = dir.file("taken");
    EXPECT_EQ(replaceDurably(taken.c_str(), "x", 0644), WriteFailure::write);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(exists(taken + ".tmp"));
}

TEST(ReplaceDurably, ExactModeBitsIgnoreTheMask)
{
    TempDir dir;
    // The mask 077 strips all rights of group and others, so a plain 0644 ends as 0600, while the
    // exact 0640 must come through whole.
    mode_t mask = umask(077);
    std::string masked = dir.file("masked"), exact = dir.file("exact");
    EXPECT_EQ(replaceDurably(masked.c_str(), "x", 0644), WriteFailure::none);
    EXPECT_EQ(replaceDurably(exact.c_str(), "x", 0640, ModeBits::exact), WriteFailure::none);
    // Put back before the first ASSERT, which could leave the test early with the mask still set.
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(masked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(exact.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(OnFileSystem, AFolderOnTheGivenDeviceOnly)
{
    TempDir dir;
    struct stat st;
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    writeFile(dir.file("file"), "");
    EXPECT_TRUE(onFileSystem(dir.path().c_str(), st.st_dev));
    EXPECT_FALSE(onFileSystem(dir.file("missing").c_str(), st.st_dev));
    EXPECT_FALSE(onFileSystem(dir.file("file").c_str(), st.st_dev)) << "not a folder";
    struct stat proc;
    // Where /proc is missing or on the same device, there is no second file system to test with.
    if (stat("/proc", &proc) == 0 && proc.st_dev != st.st_dev) {
        EXPECT_FALSE(onFileSystem("/proc", st.st_dev));
    }
}

TEST(TemporaryFile, RemovedUnlessKept)
{
    TempDir dir;
    std::string gone = dir.file("gone"), kept = dir.file("kept");
    {
        TemporaryFile a(gone), b(kept);
        writeFile(gone, "x");
        writeFile(kept, "x");
        b.keep();
        // Moving hands over the duty to delete: at the end of the block moved removes "gone",
        // while b, told to keep its file, leaves "kept" alone.
        TemporaryFile moved(std::move(a));
    }
    EXPECT_FALSE(exists(gone));
    EXPECT_TRUE(exists(kept));
}

}  // namespace

/*
 * Tests the INI parser by recording each entry it reports and comparing the record, with line
 * numbers, to a table. The same text goes through a stdio stream, a memory buffer and a pipe, and
 * all three must give equal results. The return value is 0 for a clean parse, the number of the
 * first bad line otherwise, and -1 when the source cannot be opened or read. Further tests cover
 * custom line readers, paths, descriptor offsets and the small text helpers.
 */
#include "ini.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "handles.h"
#include "support.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

struct Entry {
    std::string section, name, value;
    int32_t line;
    // Lets whole vectors of entries be compared in one assertion, including the line numbers.
    bool operator==(const Entry &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Entry; otherwise failures would show raw bytes.
void PrintTo(const Entry &e, std::ostream *os)
{
    *os << "{'" << e.section << "', '" << e.name << "', '" << e.value << "', " << e.line << "}";
}

// Records every entry; refuses (returns 0) the entries named "refused".
struct Recorder {
    std::vector<Entry> entries;

    // Static, so that it can be passed as a plain function pointer, with the Recorder travelling
    // through user. The entry is stored before the verdict, so refused entries appear in the
    // record as well.
    static int handle(void *user, const char *section, const char *name, const char *value, int32_t line)
    {
        auto *self = static_cast<Recorder *>(user);
        self->entries.push_back({section, name, value, line});
        return strcmp(name, "refused") != 0;
    }
};

struct Parsed {
    int result;
    std::vector<Entry> entries;
};

// Through ini_parse_file, so the real fgets reader cuts the pieces.
Parsed parseText(const std::string &text)
{
    Recorder recorder;
    // The cast is harmless because mode "r" never writes to the buffer. The size is passed
    // explicitly, so NUL bytes inside the text reach the parser.
    FileStream file(fmemopen(const_cast<char *>(text.data()), text.size(), "r"));
    if (!file) {
        ADD_FAILURE() << "fmemopen: " << strerror(errno);
        return {};
    }
    int result = ini_parse_file(file.get(), Recorder::handle, &recorder);
    return {result, recorder.entries};
}

// The same text from memory, and from a descriptor (a pipe: no file behind it).
Parsed parseBytes(const std::string &text)
{
    Recorder recorder;
    int result = ini_parse_bytes(text.data(), text.size(), Recorder::handle, &recorder);
    return {result, recorder.entries};
}

Parsed parseDescriptor(const std::string &text)
{
    int ends[2];
    // Each text fits a pipe's buffer.
    if (pipe(ends) != 0 ||
        write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    // The write end must be closed before parsing starts, or the reader would wait for more data
    // instead of seeing the end of the input.
    close(ends[1]);
    Recorder recorder;
    int result = ini_parse_fd(ends[0], Recorder::handle, &recorder);
    // A fresh pipe descriptor has no flags set, so F_GETFD gives 0; had the parser closed it, the
    // call would give -1.
    EXPECT_EQ(fcntl(ends[0], F_GETFD), 0) << "the caller's descriptor stays open";
    close(ends[0]);
    return {result, recorder.entries};
}

// Every source cuts the same pieces as fgets on a file.
void expectEverySource(const std::string &text, const Parsed &expected)
{
    for (auto parse : {parseText, parseBytes, parseDescriptor}) {
        Parsed parsed = parse(text);
        EXPECT_EQ(parsed.result, expected.result);
        EXPECT_EQ(parsed.entries, expected.entries);
    }
}

struct Case {
    const char *name;
    std::string text;
    int result;
    std::vector<Entry> entries;
};

TEST(IniParseTest, Lines)
{
    // A section name is kept to 49 characters, so the "xyz" appended in the case below must
    // vanish.
    const std::string ws49(49, 's');
    const std::string longName(60, 'n');
    const Case cases[] = {
        {"entry after a section", "[calibre]\nurl = abc\n", 0, {{"calibre", "url", "abc", 2}}},
        {"entry before any section", "k=v\n", 0, {{"", "k", "v", 1}}},
        {"CR LF reads like LF", "[s]\r\nk = v\r\n", 0, {{"s", "k", "v", 2}}},
        {"last line without a line feed", "[s]\nk=v", 0, {{"s", "k", "v", 2}}},
        {"section name keeps its blanks", "[ calibre ]\nk=v\n", 0, {{" calibre ", "k", "v", 2}}},
        {"empty section name", "[a]\n[]\nk=v\n", 0, {{"", "k", "v", 3}}},
        {"unclosed section keeps the current one", "[calibre]\n[paths\nk=v\n", 2, {{"calibre", "k", "v", 3}}},
        {"comment before the closing bracket", "[a]\n[b ;c]\nk=v\n", 2, {{"a", "k", "v", 3}}},
        {"words after the section are ignored", "[calibre] trailing words\nk=v\n", 0, {{"calibre", "k", "v", 2}}},
        {"section name cut to 49 characters", "[" + ws49 + "xyz]\nk=v\n", 0, {{ws49, "k", "v", 2}}},
        {"colon separator", "name: value\n", 0, {{"", "name", "value", 1}}},
        {"equals wins over an earlier colon", "a:b=c\n", 0, {{"", "a:b", "c", 1}}},
        {"equals wins over a later colon", "a=b:c\n", 0, {{"", "a", "b:c", 1}}},
        {"inline comments",
         "a = value ; note\nb = value;note\nc = ;value\nd = value # note\ne = v\t;tab\n",
         0,
         {{"", "a", "value", 1},
          {"", "b", "value;note", 2},
          {"", "c", ";value", 3},
          {"", "d", "value # note", 4},
          {"", "e", "v", 5}}},
        {"comment before the separator is an error", "a ;b=c\n", 1, {}},
        {"comment lines", "; note\n# note\n  ; indented\n\t# indented\n", 0, {}},
        {"blank and whitespace-only lines", "\n   \t\n\r\n", 0, {}},
        {"empty value and empty name", "name=\n=value\n", 0, {{"", "name", "", 1}, {"", "", "value", 2}}},
        {"line without a separator", "just words\nk=v\n", 1, {{"", "k", "v", 2}}},
        {"a lone bracket", "[\n", 1, {}},
        {"continuation", "x=1\n  2\n", 0, {{"", "x", "1", 1}, {"", "x", "2", 2}}},
        {"continuation across blank and comment lines",
         "x=1\n\n; note\n\t2 ; kept\n",
         0,
         {{"", "x", "1", 1}, {"", "x", "2 ; kept", 4}}},
        {"indented entry continues", "x=1\n  y=2\n", 0, {{"", "x", "1", 1}, {"", "x", "y=2", 2}}},
        {"indented section continues", "[a]\nx=1\n  [b]\nk=v\n", 0,
         {{"a", "x", "1", 2}, {"a", "x", "[b]", 3}, {"a", "k", "v", 4}}},
        {"indented line after a section is ordinary", "x=1\n[s]\n  k=v\n", 0,
         {{"", "x", "1", 1}, {"s", "k", "v", 3}}},
        {"long name in full, cut for continuations", longName + "=1\n  2\n", 0,
         {{"", longName, "1", 1}, {"", longName.substr(0, 49), "2", 2}}},
        {"byte-order mark on line 1", "\xEF\xBB\xBF[s]\nk=v\n", 0, {{"s", "k", "v", 2}}},
        {"byte-order mark on a later line is text", "k=v\n\xEF\xBB\xBFj=w\n", 0,
         {{"", "k", "v", 1}, {"", "\xEF\xBB\xBFj", "w", 2}}},
        {"bytes above 0x7f are not blanks", "k=v\xA0\n", 0, {{"", "k", "v\xA0", 1}}},
        {"first error wins", "a=1\nb=2\nbad\nc=3\n[x\nd=4\nworse\n", 3,
         {{"", "a", "1", 1}, {"", "b", "2", 2}, {"", "c", "3", 4}, {"", "d", "4", 6}}},
        {"refused entry is an error, parsing goes on", "k=v\nrefused=1\nj=w\n", 2,
         {{"", "k", "v", 1}, {"", "refused", "1", 2}, {"", "j", "w", 3}}},
        {"refused continuation is an error", "refused=1\n  2\n", 1,
         {{"", "refused", "1", 1}, {"", "refused", "2", 2}}},
        {"a NUL byte ends the text, not the line", std::string("k=v\0x=y\nj=w\0", 13), 0,
         {{"", "k", "v", 1}, {"", "j", "w", 2}}},
        {"empty input", "", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectEverySource(c.text, {c.result, c.entries});
    }
}

// fgets hands over at most 199 bytes at a time; each piece is a line.
TEST(IniParseTest, LongLinesArriveInPiecesOf199Bytes)
{
    const std::string value(247, 'v');
    // Piece 1: "k=" and 197 bytes of the value; piece 2: 50 bytes, no separator.
    expectEverySource("k=" + value + "\nj=w\n", {2, {{"", "k", value.substr(0, 197), 1}, {"", "j", "w", 3}}});

    // A comment's second piece is not a comment.
    expectEverySource(";" + std::string(250, 'c') + "\n", {2, {}});

    // Exactly 199 bytes before the line feed: the line feed alone is a blank piece.
    expectEverySource("k=" + std::string(197, 'v') + "\nj=w\n",
                      {0, {{"", "k", std::string(197, 'v'), 1}, {"", "j", "w", 3}}});

    // A NUL byte counts towards the 199.
    expectEverySource("k=v" + std::string(196, '\0') + "j=w\n", {0, {{"", "k", "v", 1}, {"", "j", "w", 2}}});
}

TEST(IniParseTest, DescriptorFromItsOffset)
{
    TempDir dir;
    std::string path = dir.file("settings.ini");
    writeFile(path, "skipped=1\n[s]\nk=v\n");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
    Recorder recorder;
    EXPECT_EQ(ini_parse_fd(fd, Recorder::handle, &recorder), 0);
    EXPECT_EQ(recorder.entries, (std::vector<Entry>{{"s", "k", "v", 2}}));
    close(fd);

    // The descriptor is closed by now, so the parse has to fail. Clearing errno first shows that
    // EBADF comes from this call.
    errno = 0;
    EXPECT_EQ(ini_parse_fd(fd, Recorder::handle, &recorder), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(IniParseTest, StreamGetsTheBufferSizeAndItsStream)
{
    struct Lines {
        std::vector<std::string> lines;
        size_t next = 0;
        int sizeSeen = 0;
    } source{{"[s]\n", "k=v\n"}};
    // A lambda without captures converts to a function pointer, so its state has to come in
    // through the stream argument. Returning null signals the end of the input.
    IniLineReader reader = [](char *buffer, int size, void *stream) -> char * {
        auto *src = static_cast<Lines *>(stream);
        src->sizeSeen = size;
        if (src->next == src->lines.size())
            return nullptr;
        snprintf(buffer, static_cast<size_t>(size), "%s", src->lines[src->next++].c_str());
        return buffer;
    };
    Recorder recorder;
    EXPECT_EQ(ini_parse_stream(reader, &source, Recorder::handle, &recorder), 0);
    // A buffer of 200 leaves room for 199 bytes and a terminator, which is where the piece length
    // of the long-line test comes from.
    EXPECT_EQ(source.sizeSeen, 200);
    EXPECT_EQ(recorder.entries, (std::vector<Entry>{{"s", "k", "v", 2}}));
}

TEST(IniParseTest, FileByPath)
{
    TempDir dir;
    std::string path = dir.file("settings.ini");
    writeFile(path, "[s]\nk=v\nnonsense\n");
    Recorder recorder;
    // The result is the line of "nonsense"; the entry before it has been delivered all the same.
    EXPECT_EQ(ini_parse(path.c_str(), Recorder::handle, &recorder), 3);
    EXPECT_EQ(recorder.entries, (std::vector<Entry>{{"s", "k", "v", 2}}));

    Recorder none;
    errno = 0;
    // A file that cannot be opened gives -1, which no line number can equal, keeps the cause in
    // errno and never calls the handler.
    EXPECT_EQ(ini_parse(dir.file("missing.ini").c_str(), Recorder::handle, &none), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(none.entries.empty());
}

TEST(IniTextTest, Helpers)
{
    char text[] = " \t a b \r\n\v\f";
    // rstrip cuts the text in place, so it needs a writable array, and the lskip check after it
    // sees the shortened text.
    EXPECT_STREQ(rstrip(text), " \t a b");
    EXPECT_STREQ(lskip(text), "a b");
    char blanks[] = " \t\r\n";
    EXPECT_STREQ(rstrip(blanks), "");
    EXPECT_STREQ(lskip(" \t"), "");

    struct Find {
        const char *text;
        char c;
        const char *rest;
    };
    // A ";" counts as a comment only after a blank, so "a;b=c" is searched past it. With no match
    // the result is the terminator, not null. Searching for '\0' finds just the comment.
    for (const Find &f : {
             Find{"a=b", '=', "=b"},
             Find{"a ;b=c", '=', ";b=c"},
             Find{";a=b", '=', "=b"},  // a ";" at the very start is no comment
             Find{"a;b=c", '=', "=c"},
             Find{"abc", '=', ""},
             Find{"v ; c", '\0', "; c"},
         }) {
        SCOPED_TRACE(f.text);
        EXPECT_STREQ(find_char_or_comment(f.text, f.c), f.rest);
    }

    char dest[6];
    // The filler exposes bytes left unwritten: after "ab" the remaining four must all be NUL. The
    // longer copy is cut to five characters, as the sixth byte is kept for the terminator.
    memset(dest, 'X', sizeof dest);
    EXPECT_EQ(strncpy0(dest, "ab", sizeof dest), dest);
    EXPECT_EQ(std::string(dest, sizeof dest), std::string("ab\0\0\0\0", 6));
    strncpy0(dest, "abcdefgh", sizeof dest);
    EXPECT_STREQ(dest, "abcde");
}

}  // namespace

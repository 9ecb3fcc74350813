// A settings file as a user, an editor or a cut-short copy may leave it: the
// INI reader, the settings load and the write-back's rewrite, all on bytes.
// The position to write back is drawn from the input's hash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "handles.h"
#include "ini.h"

namespace {

// An invariant that does not hold: say which, then crash for the fuzzer.
#define CHECK(condition)                                                                     \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            fprintf(stderr, "fuzz_settings: %s:%d: %s does not hold\n", __FILE__, __LINE__, \
                    #condition);                                                             \
            abort();                                                                         \
        }                                                                                    \
    } while (0)

struct FatalStop {};

[[noreturn]] void stopInstead(int) { throw FatalStop{}; }

struct Entry {
    std::string section, name, value;
    int32_t line;
    bool operator==(const Entry &) const = default;
};

struct Parse {
    int result;
    std::vector<Entry> entries;
    bool operator==(const Parse &) const = default;
};

int record(void *user, const char *section, const char *name, const char *value, int32_t line)
{
    static_cast<std::vector<Entry> *>(user)->push_back({section, name, value, line});
    return 1;
}

Parse parseBytes(const std::string &text)
{
    Parse parse;
    parse.result = ini_parse_bytes(text.data(), text.size(), record, &parse.entries);
    return parse;
}

// Through the standard library's line reading, which the daemon uses on the file.
Parse parseFile(const std::string &text)
{
    Parse parse;
    FileStream file(fmemopen(const_cast<char *>(text.data()), text.size(), "r"));
    CHECK(file);
    parse.result = ini_parse_file(file.get(), record, &parse.entries);
    return parse;
}

// The pieces that the INI reader numbers as lines, cut by fgets itself.
std::vector<std::string> piecesOf(const std::string &text)
{
    std::vector<std::string> pieces;
    FileStream file(fmemopen(const_cast<char *>(text.data()), text.size(), "r"));
    CHECK(file);
    char buffer[200];
    long at = 0;
    while (fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        long end = ftell(file.get());
        pieces.push_back(text.substr(static_cast<size_t>(at), static_cast<size_t>(end - at)));
        at = end;
    }
    return pieces;
}

// The settings load; false when it ended in its fatal report.
bool load(const std::string &content)
{
    resetConfig();
    try {
        loadConfigFromBytes(content.data(), content.size());
        return true;
    } catch (const FatalStop &) {
        return false;
    }
}

void describe(std::string &out, const char *name, const char *text)
{
    out += name;
    out += text == nullptr ? std::string(" none") : " '" + std::string(text) + "'";
    out += '\n';
}

void describe(std::string &out, const char *name, long number)
{
    out += name;
    out += ' ' + std::to_string(number) + '\n';
}

// Every setting but the tap position, as text that outlives the load.
std::string settingsOf(const Config &c)
{
    std::string out;
    describe(out, "timestampfile", c.timestampfile);
    describe(out, "downloadedbooksfile", c.downloadedbooksfile);
    describe(out, "booksdir", c.booksdir);
    describe(out, "calibremetadatafile", c.calibremetadatafile);
    describe(out, "url", c.url);
    describe(out, "username", c.username);
    describe(out, "password", c.password);
    describe(out, "pollinterval", c.pollinterval);
    describe(out, "timeout", c.timeout);
    describe(out, "aftererror", c.aftererror);
    describe(out, "aftersuccess", c.aftersuccess);
    describe(out, "afteruptodate", c.afteruptodate);
    describe(out, "device", c.device);
    describe(out, "stopafteroldbooks", c.stopafteroldbooks);
    describe(out, "delay", c.delay);
    describe(out, "cafile", c.cafile);
    describe(out, "stalltimeout", c.stalltimeout);
    describe(out, "formats", c.formats);
    describe(out, "keepfree", c.keepfree);
    return out;
}

// The rewrite owns the pieces at the recorded lines and what it appends;
// every other piece of the old content stays in its place, byte for byte.
// What it appends holds the missing entries alone.
void checkKeptPieces(const std::vector<std::string> &pieces, const std::string &rewritten, int32_t x,
                     int32_t y, int32_t xLine, int32_t yLine)
{
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        auto line = static_cast<int32_t>(i + 1);
        std::string expected = line == xLine   ? "x=" + std::to_string(x) + "\n"
                               : line == yLine ? "y=" + std::to_string(y) + "\n"
                                               : pieces[i];
        CHECK(rewritten.compare(at, expected.size(), expected) == 0);
        at += expected.size();
    }

    std::string tail = rewritten.substr(at);
    if (xLine != -1 && yLine != -1) {
        CHECK(tail.empty());
        return;
    }
    Parse appended = parseBytes(tail);
    CHECK(appended.result == 0);
    std::vector<Entry> missing;
    if (xLine == -1)
        missing.push_back({"update", "x", std::to_string(x), 0});
    if (yLine == -1)
        missing.push_back({"update", "y", std::to_string(y), 0});
    for (Entry &entry : appended.entries)
        entry.line = 0;
    CHECK(appended.entries == missing);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setFatalExit(stopInstead);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string old(reinterpret_cast<const char *>(data), size);

    // The reader on bytes cuts and reads what it reads from a file.
    CHECK(parseBytes(old) == parseFile(old));

    const bool hadURL = load(old);
    const std::string settings = settingsOf(config);
    const int32_t xLine = config.updateXLine;
    const int32_t yLine = config.updateYLine;
    const std::vector<std::string> pieces = piecesOf(old);
    CHECK(xLine == -1 || (xLine >= 1 && static_cast<size_t>(xLine) <= pieces.size()));
    CHECK(yLine == -1 || (yLine >= 1 && static_cast<size_t>(yLine) <= pieces.size()));
    CHECK(xLine == -1 || xLine != yLine);

    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; i++)
        hash = (hash ^ data[i]) * 16777619u;
    const auto x = static_cast<int32_t>(hash);
    const auto y = static_cast<int32_t>(hash * 2654435761u);

    const std::string rewritten = rewriteUpdateCoOrds(old, x, y, xLine, yLine);
    checkKeptPieces(pieces, rewritten, x, y, xLine, yLine);

    // Read back: the learnt position, every other setting as before, the
    // recorded lines where they were.
    CHECK(load(rewritten) == hadURL);
    CHECK(settingsOf(config) == settings);
    CHECK(config.updateX == x);
    CHECK(config.updateY == y);
    CHECK(config.updateXLine != -1 && config.updateYLine != -1);
    CHECK(xLine == -1 || config.updateXLine == xLine);
    CHECK(yLine == -1 || config.updateYLine == yLine);

    // The next write-back replaces those lines and appends nothing: the file
    // does not grow with every position learnt.
    const std::string again = rewriteUpdateCoOrds(rewritten, y, x, config.updateXLine, config.updateYLine);
    CHECK(piecesOf(again).size() == piecesOf(rewritten).size());
    CHECK(load(again) == hadURL);
    CHECK(config.updateX == y);
    CHECK(config.updateY == x);

    resetConfig();
    clearError();
    return 0;
}

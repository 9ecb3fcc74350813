// Outside text in a report: whatever the bytes, the report is one line (its
// only line feed at the end), holds no control character and no byte outside
// well-formed UTF-8, and its outside texts read back byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "error.h"
#include "handles.h"
#include "files.h"

namespace {

// Set once at start-up and shared by every input: the file that takes the place of stderr while a
// report is written.
int capture = -1;

struct FatalStop {};
// A fatal exit may not return to its caller, so it leaves by an exception, which keeps the fuzzing
// process alive for the next input.
[[noreturn]] void stopInstead(int) { throw FatalStop{}; }

// visibleText undone; false when `shown` holds an escape it never writes.
bool unescape(const std::string &shown, std::string &text)
{
    text.clear();
    // Exactly two lower-case digits: "1b" gives 1 * 16 + 11 = 27. An upper-case digit or the end
    // of the text fails.
    auto hex = [&](size_t at, unsigned &value) {
        value = 0;
        for (size_t i = at; i < at + 2; i++) {
            if (i >= shown.size() || !isxdigit(static_cast<unsigned char>(shown[i])) ||
                isupper(static_cast<unsigned char>(shown[i])))
                return false;
            value = value * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(shown[i]))
                                                           ? shown[i] - '0'
                                                           : shown[i] - 'a' + 10);
        }
        return true;
    };
    for (size_t at = 0; at < shown.size();) {
        if (shown[at] != '\\') {
            text += shown[at++];
            continue;
        }
        if (at + 1 >= shown.size())
            return false;
        char kind = shown[at + 1];
        unsigned value = 0;
        if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
            text += kind == '\\' ? '\\' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t';
            at += 2;
        } else if (kind == 'x' && hex(at + 2, value)) {
            text += static_cast<char>(value);
            at += 4;
        } else if (kind == 'u' && shown.compare(at + 2, 2, "00") == 0 && hex(at + 4, value) && value >= 0x80 &&
                   value <= 0x9F) {
            text += '\xc2';
            text += static_cast<char>(value);
            at += 6;
        } else {
            return false;
        }
    }
    return true;
}

std::string captured()
{
    std::string line;
    char block[4096];
    ssize_t n;
    off_t at = 0;
    // Reads by position, so the offset that the report's writes have moved does not matter.
    while ((n = pread(capture, block, sizeof block, at)) > 0) {
        line.append(block, static_cast<size_t>(n));
        at += n;
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setFatalExit(stopInstead);
    FileStream file(tmpfile());
    if (!file)
        abort();
    // The copy keeps the temporary file open after `file` closes its own descriptor on return.
    capture = dup(fileno(file.get()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int level = data[0] & 3;
    // Two outside texts, as C strings reach a report: cut at the first NULs.
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string first(bytes.c_str());
    // After the level byte, "ab\0cd\0ef" gives "ab" and "cd"; without a NUL the second text is
    // empty.
    std::string rest = first.size() < bytes.size() ? bytes.substr(first.size() + 1) : "";
    std::string second(rest.c_str());

    std::string shownFirst = visibleText(first.c_str()), shownSecond = visibleText(second.c_str());
    std::string back;
    if (!unescape(shownFirst, back) || back != first || !unescape(shownSecond, back) || back != second) {
        fprintf(stderr, "an outside text does not read back from its visible form\n");
        abort();
    }

    // Both steps are needed: truncating leaves the offset, which stderr shares after dup2, where
    // the last report ended, and the next one would begin behind a run of NUL bytes.
    if (ftruncate(capture, 0) != 0 || lseek(capture, 0, SEEK_SET) != 0)
        abort();
    int saved = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    try {
        throwError(level, "Skipping book '%s': cannot resolve '%s'", shownFirst.c_str(), shownSecond.c_str());
    } catch (const ErrorJump &) {
    } catch (const FatalStop &) {
    }
    // Put back before the checks, so that their messages reach the real stderr and not the
    // captured file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    clearError();

    std::string line = captured();
    // The first line feed must be the last byte; a report without one fails too, since npos never
    // equals size - 1.
    if (line.empty() || line.find('\n') != line.size() - 1) {
        fprintf(stderr, "a report with outside text is not exactly one line\n");
        abort();
    }
    line.pop_back();
    for (size_t at = 0; at < line.size();) {
        auto byte = static_cast<unsigned char>(line[at]);
        size_t sequence = utf8SequenceAt(line.data(), line.size(), at);
        // C2 85 is a control character, C2 A0 is not. The length is tested first, so the second
        // byte is there to read.
        bool c1 = byte == 0xC2 && sequence == 2 && static_cast<unsigned char>(line[at + 1]) < 0xA0;
        if (sequence == 0 || byte < 0x20 || byte == 0x7F || c1) {
            fprintf(stderr, "a report holds a control character or invalid UTF-8 at byte %zu\n", at);
            abort();
        }
        at += sequence;
    }
    return 0;
}

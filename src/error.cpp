/*
 * Turns a report into one time-stamped stderr line, remembers it, and lets its level decide
 * whether the caller goes on. The reporting functions pass their arguments to report, which
 * formats the text, stores it in errorDetails and, above level 0, in failureText and failureKind
 * too, then hands it to writeLine. Control then returns, leaves by a thrown ErrorJump, or ends in
 * endProcess, which runs the notice before the exit handler. note and printLine write without
 * touching the stored report. visibleText escapes outside text before it is put into a message.
 */
#include "error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/uio.h>
#include <unistd.h>

#include "files.h"

ErrorDetails errorDetails = {0, nullptr, 0};

namespace {

// The latest failure's text since clearError, cut; a fixed buffer, so that
// keeping it allocates nothing.
char failureText[512] = "";
// Set together with failureText, so the category and the text belong to the same report.
Failure failureKind = Failure::other;

void (*fatalNotice)(Failure kind, const char *message) = nullptr;
FatalExit fatalExit = exit;
void (*lineCopy)(const struct iovec *parts, int count) = nullptr;

// "<%F %T %z> <text>\n" in one write, so the line is never split by other
// output on stderr.
void writeLine(time_t now, const char *text)
{
    // A full stamp such as "2024-01-02 03:04:05 +0100" takes 25 characters and its terminator. If
    // the local time cannot be had, the stamp stays empty and the line starts with the space.
    struct tm local;
    char stamp[27] = "";
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof stamp, "%F %T %z", &local);

    // writev bypasses stdio, so text still buffered for stderr must go out first to keep its
    // place.
    fflush(stderr);
    struct iovec parts[] = {
        {stamp, strlen(stamp)},
        {const_cast<char *>(" "), 1},
        {const_cast<char *>(text != nullptr ? text : ""), text != nullptr ? strlen(text) : 0},
        {const_cast<char *>("\n"), 1},
    };
    while (writev(STDERR_FILENO, parts, 4) < 0 && errno == EINTR) {
    }
    if (lineCopy != nullptr)
        lineCopy(parts, 4);
}

// Records and writes the report. Allocates nothing through operator new, so
// that running out of memory there can still be reported.
__attribute__((format(printf, 2, 0))) void report(int level, const char *format, va_list args,
                                                  Failure kind = Failure::other)
{
    errorDetails.time = static_cast<int32_t>(time(nullptr));
    errorDetails.level = level;

    // Formatted before the old text is freed, so an argument may point into errorDetails.text or
    // failureText.
    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0)
        text = nullptr;  // no memory: the line is still written, without the message
    free(errorDetails.text);
    errorDetails.text = text;
    // A level-0 report leaves these alone: after a warning and then a download's line,
    // errorDetails.level is 0 while lastFailure() still gives the warning.
    if (level != ERROR_INFO) {
        snprintf(failureText, sizeof failureText, "%s", text != nullptr ? text : "");
        failureKind = kind;
    }

    writeLine(errorDetails.time, text);
}

[[noreturn]] void endProcess()
{
    // Once: a fatal report inside the notice must not start it again.
    static bool noticed = false;
    if (fatalNotice != nullptr && !noticed) {
        noticed = true;
        fatalNotice(failureKind, failureText);
    }
    // A replaced handler may leave without stdio's cleanup at exit, so printed lines are flushed
    // here.
    fflush(stdout);
    fatalExit(1);
    // A handler that returned: the caller cannot go on.
    exit(1);
}

}  // namespace

void throwError(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(level, format, args);
    va_end(args);

    // The argument list is ended before this point, because a throw or the end of the process
    // would skip it.
    switch (level) {
    case ERROR_ABORT:
        throw ErrorJump{};
    case ERROR_FATAL:
        endProcess();
    default:
        return;
    }
}

void fatalError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(ERROR_FATAL, format, args);
    va_end(args);
    endProcess();
}

void fatalError(Failure kind, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(ERROR_FATAL, format, args, kind);
    va_end(args);
    endProcess();
}

void abortCycle(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(ERROR_ABORT, format, args);
    va_end(args);
    throw ErrorJump{};
}

void abortCycle(Failure kind, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(ERROR_ABORT, format, args, kind);
    va_end(args);
    throw ErrorJump{};
}

void warn(Failure kind, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(ERROR_WARNING, format, args, kind);
    va_end(args);
}

void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0)
        text = nullptr;
    va_end(args);
    writeLine(time(nullptr), text);
    free(text);
}

// The text must not be null. The copy gets two parts here, without the stamp and space of
// writeLine.
void printLine(const char *text)
{
    printf("%s\n", text);
    if (lineCopy != nullptr) {
        struct iovec parts[] = {
            {const_cast<char *>(text), strlen(text)},
            {const_cast<char *>("\n"), 1},
        };
        lineCopy(parts, 2);
    }
}

void setLineCopy(void (*copy)(const struct iovec *parts, int count)) { lineCopy = copy; }

std::string visibleText(const char *text)
{
    std::string shown;
    if (text == nullptr)
        return shown;
    size_t length = strlen(text);
    shown.reserve(length);
    static const char hex[] = "0123456789abcdef";
    auto escaped = [&](const char *prefix, unsigned char value) {
        shown += prefix;
        shown += hex[value >> 4];
        shown += hex[value & 0xF];
    };
    for (size_t at = 0; at < length;) {
        auto byte = static_cast<unsigned char>(text[at]);
        // A length of 0 marks a byte to be escaped alone. The 0xC2 branch comes after that test,
        // so it reads the second byte only of an accepted sequence.
        size_t sequence = utf8SequenceAt(text, length, at);
        if (byte == '\\') {
            // Doubled so that a backslash and an n in the text cannot be mistaken for an escaped
            // line feed.
            shown += "\\\\";
        } else if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7F || sequence == 0) {
            // 0x1B gives 1 and b from its two halves, hence "\x1b".
            escaped("\\x", byte);
        } else if (byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // The second byte is the code point.
            escaped("\\u00", static_cast<unsigned char>(text[at + 1]));
        } else {
            shown.append(text + at, sequence);
            at += sequence;
            continue;
        }
        at += sequence == 0 ? 1 : sequence;
    }
    return shown;
}

// Points into the fixed buffer: the next report above level 0, or clearError, overwrites what the
// caller sees.
const char *lastFailure() { return failureText; }

Failure lastFailureKind() { return failureKind; }

Failure failureOf(int err) { return storageFull(err) ? Failure::storageFull : Failure::other; }

void setFatalNotice(void (*notice)(Failure kind, const char *message)) { fatalNotice = notice; }

// Null restores exit, so endProcess can call the handler without a check.
void setFatalExit(FatalExit handler) { fatalExit = handler != nullptr ? handler : exit; }

void clearError()
{
    errorDetails.level = 0;
    // The pointer is nulled as well, since the next report frees whatever it finds there.
    free(errorDetails.text);
    errorDetails.text = nullptr;
    errorDetails.time = 0;
    failureText[0] = '\0';
    failureKind = Failure::other;
}

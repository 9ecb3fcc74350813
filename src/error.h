// Failure reports: one time-stamped line on stderr, then the level decides.
#pragma once

#include <cstdint>
#include <string>

struct iovec;

// A cycle counts as failed when its latest recorded report is not level 0
// (or CycleOutcome counts failures): a warning followed by a level-0 report,
// such as a download's line, no longer fails it. note() records nothing.
enum ErrorLevel : int32_t {
    ERROR_INFO = 0,     // log and return
    ERROR_ABORT = 1,    // log and abandon the current sync cycle
    ERROR_WARNING = 2,  // log and return; the cycle counts as failed (see above)
    ERROR_FATAL = 3,    // log and exit(1)
};

// The most recent report. `text` is owned (malloc) and released by the next
// report or by clearError().
struct ErrorDetails {
    int32_t level;
    char *text;
    int32_t time;
};

extern ErrorDetails errorDetails;

// What a level-1 report throws. The sync cycle's loop catches it: that catch
// is the recovery point. The download loop also catches it around one book's
// transfer, to judge whether the failure was that book's alone (downloads.cpp).
// Never let it cross a C library's callback.
struct ErrorJump {};

// Writes "<%F %T %z> <message>\n" to stderr and records the report.
// Level 1 throws ErrorJump, level 3 exits with status 1.
void throwError(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// What a failure is about, in the owner's terms: the toasts choose their
// words from the category a report carries, never from its text.
enum class Failure {
    other,
    settingsUnreadable,  // no readable settings file
    noServerAddress,     // no url, or one that names no host
    loginRefused,        // the server refused the user name or password
    serverUnreachable,   // the server's host cannot be reached
    storageFull,         // the books' storage has no room
    nothingMatches,      // the search of config.only found no book, or Calibre did not understand it
};

// The category of a failed system call's `err`: storageFull for ENOSPC and
// EDQUOT, else other.
Failure failureOf(int err);

// A level-1 report: writes and records it like throwError, then abandons the
// cycle (throws ErrorJump). `kind` is what lastFailureKind() then returns.
[[noreturn]] void abortCycle(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void abortCycle(Failure kind, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A level-3 report: writes and records it like throwError, then exits with
// status 1. For the paths that end the process, so readers and analysers see
// that they never return.
[[noreturn]] void fatalError(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalError(Failure kind, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A level-2 report of a failure of category `kind`: written and recorded like
// throwError(ERROR_WARNING, ...), and returns.
void warn(Failure kind, const char *format, ...) __attribute__((format(printf, 2, 3)));

// `text` from outside (a catalogue, a server's answer, a name read from
// disk) as it may stand in a report: nothing in it can end the line or pass
// for the daemon's own words. A backslash becomes "\\", a line feed, carriage
// return and tab "\n", "\r" and "\t", any other C0 control and DEL "\x" and
// two hex digits, a C1 control (U+0080 to U+009F, well-formed UTF-8)
// "\u0080" to "\u009f", and each byte outside well-formed UTF-8 "\x" and
// its two hex digits. Everything else stays as it is, so the text reads back
// byte for byte. Null gives "".
std::string visibleText(const char *text);

// Empties errorDetails, lastFailure() and lastFailureKind().
void clearError();

// Writes `text` and a line feed on stdout, unstamped (a download's path, for
// whoever watches the output), and hands the line to the line copy too.
void printLine(const char *text);

// Called with the parts of each line written (a report's, a note's, a
// printLine's), after it went out; must return in bounded time, never
// report, and allocate nothing through operator new. Null: none.
void setLineCopy(void (*copy)(const struct iovec *parts, int count));

// Writes a line like a report's without recording it: a note that must not
// hide the level of a failure reported before it in the cycle.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The text of the latest report of level 1, 2 or 3 since clearError (cut to
// 511 bytes), "" when none.
const char *lastFailure();

// The category of that report; Failure::other when none, or when it was
// reported without one.
Failure lastFailureKind();

// Called once with the fatal report's category and text after its line is
// written and before the process ends (a toast for the owner); must return,
// and in bounded time. Null: none.
void setFatalNotice(void (*notice)(Failure kind, const char *message));

// What a level-3 report calls, after its line and the notice, to end the
// process: exit unless replaced. A test or fuzz harness sets a handler that
// throws or jumps instead, to go on after a fatal report; the handler must
// not return.
using FatalExit = void (*)(int status);
void setFatalExit(FatalExit handler);

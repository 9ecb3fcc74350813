// What the owner is told on the screen: the owner's words for a failure,
// the toasts' texts and when a failing cycle is worth one. Decides only:
// showing them is the caller's.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "error.h"

// A failure of category `kind` in the owner's words ("cannot reach the
// server", ...); null for Failure::other, which has no better words than its
// report's own.
const char *failureInOwnersWords(Failure kind);

struct Toast {
    std::string main;
    std::string sub;
};

// "tomewick: 3 new books"; 0: a count that a killed run did not leave.
Toast newBooksToast(int books);

// After a refresh for `books` new books and `removed` books taken off the
// reader: newBooksToast(books), or "tomewick: 2 books removed" when no book
// came (and some were removed in this run).
Toast refreshToast(int books, int removed);

// "2,000": the digits of `count` grouped by three with ",".
std::string groupedCount(int count);

// Progress while a cycle's books arrive: "tomewick: 120 of 2,000 books".
Toast progressToast(int arrived, int total);

// For a fatal report of category `kind`: what stopped the service, in the
// owner's words. Never the report's text, which may carry the server's
// address with a password in it. `settingsFile` ("<path>: <why>", cut to 200
// bytes) is shown for an unreadable settings file; `urlGiven` tells a url that
// names no host from none.
Toast fatalToast(Failure kind, const std::string &settingsFile, bool urlGiven);

// Decides the toasts about failing cycles: one when the same failure ended
// three cycles in a row, at most once an hour per failure, and one when a
// cycle works again after such a toast. A failure is its category, or for
// Failure::other its report's `message` apart from its numbers. `now` is
// seconds on a clock that only goes forward.
class FailureToasts {
public:
    std::optional<Toast> afterCycle(bool failed, Failure kind, const char *message, time_t now);

private:
    std::string lastKey_;
    int inARow_ = 0;
    bool told_ = false;
    std::map<std::string, time_t> toldAt_;
};

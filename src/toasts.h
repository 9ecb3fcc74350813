// What the owner is told on the screen: the owner's words for a failure,
// the toasts' texts and when a failing cycle is worth one. Decides only:
// showing them is the caller's.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>

// A report's failure in the owner's words ("cannot reach the server", ...),
// or null when there are no better words than the report's own.
const char *failureInOwnersWords(const char *message);

struct Toast {
    std::string main;
    std::string sub;
};

// "tomewick: 3 new books"; 0: a count that a killed run did not leave.
Toast newBooksToast(int books);

// For a fatal report: what stopped the service, in the owner's words.
Toast fatalToast(const char *message);

// Decides the toasts about failing cycles: one when the same failure ended
// three cycles in a row, at most once an hour per failure, and one when a
// cycle works again after such a toast. `now` is seconds on a clock that
// only goes forward.
class FailureToasts {
public:
    std::optional<Toast> afterCycle(bool failed, const char *message, time_t now);

private:
    std::string lastKey_;
    int inARow_ = 0;
    bool told_ = false;
    std::map<std::string, time_t> toldAt_;
};

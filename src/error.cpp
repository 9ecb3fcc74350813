#include "error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/uio.h>
#include <unistd.h>

ErrorDetails errorDetails = {0, nullptr, 0};

namespace {

// Records and writes the report. Allocates nothing through operator new, so
// that running out of memory there can still be reported.
__attribute__((format(printf, 2, 0))) void report(int level, const char *format, va_list args)
{
    errorDetails.time = static_cast<int32_t>(time(nullptr));
    errorDetails.level = level;

    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0)
        text = nullptr;  // no memory: the line is still written, without the message
    free(errorDetails.text);
    errorDetails.text = text;

    time_t now = errorDetails.time;
    struct tm local;
    char stamp[27] = "";
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof stamp, "%F %T %z", &local);

    // One write per line, so the line is never split by other output on stderr.
    fflush(stderr);
    struct iovec parts[] = {
        {stamp, strlen(stamp)},
        {const_cast<char *>(" "), 1},
        {text != nullptr ? text : const_cast<char *>(""), text != nullptr ? strlen(text) : 0},
        {const_cast<char *>("\n"), 1},
    };
    while (writev(STDERR_FILENO, parts, 4) < 0 && errno == EINTR) {
    }
}

}  // namespace

void throwError(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    report(level, format, args);
    va_end(args);

    switch (level) {
    case ERROR_ABORT:
        throw ErrorJump{};
    case ERROR_FATAL:
        fflush(stdout);
        exit(1);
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
    fflush(stdout);
    exit(1);
}

void clearError()
{
    errorDetails.level = 0;
    free(errorDetails.text);
    errorDetails.text = nullptr;
    errorDetails.time = 0;
}

#include "error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

ErrorDetails errorDetails = {0, nullptr, 0};

void throwError(int level, const char *format, ...)
{
    errorDetails.time = static_cast<int32_t>(time(nullptr));
    errorDetails.level = level;

    va_list args;
    va_start(args, format);
    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0)
        text = nullptr;  // no memory: the line is still written, without the message
    va_end(args);
    free(errorDetails.text);
    errorDetails.text = text;

    time_t now = errorDetails.time;
    struct tm local;
    char stamp[27] = "";
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof stamp, "%F %T %z", &local);

    // One write per line, so the line is never split by other output on stderr.
    std::string line;
    line.reserve(32 + (text ? std::char_traits<char>::length(text) : 0));
    line.append(stamp).append(" ").append(text ? text : "").append("\n");
    fwrite(line.data(), 1, line.size(), stderr);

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

void clearError()
{
    errorDetails.level = 0;
    free(errorDetails.text);
    errorDetails.text = nullptr;
    errorDetails.time = 0;
}

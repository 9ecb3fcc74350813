#include "ini.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "handles.h"

namespace {

constexpr int maxLine = 200;
constexpr size_t maxName = 50;

// The C locale's isspace set, fixed here so that neither the locale nor a
// byte above 0x7f (a negative char) can change what counts as a blank.
bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *readFileLine(char *buffer, int size, void *stream) noexcept
{
    return fgets(buffer, size, static_cast<FILE *>(stream));
}

struct Bytes {
    const char *at;
    const char *end;
};

// fgets over memory: a NUL byte is data, as it is to fgets.
char *readBytesLine(char *buffer, int size, void *stream) noexcept
{
    auto *bytes = static_cast<Bytes *>(stream);
    if (bytes->at == bytes->end || size < 1)
        return nullptr;
    size_t length = std::min(static_cast<size_t>(size - 1), static_cast<size_t>(bytes->end - bytes->at));
    if (const void *lineFeed = memchr(bytes->at, '\n', length); lineFeed != nullptr)
        length = static_cast<size_t>(static_cast<const char *>(lineFeed) - bytes->at) + 1;
    memcpy(buffer, bytes->at, length);
    buffer[length] = '\0';
    bytes->at += length;
    return buffer;
}

}  // namespace

char *rstrip(char *text)
{
    char *end = text + strlen(text);
    while (end > text && isWhitespace(end[-1]))
        *--end = '\0';
    return text;
}

char *lskip(const char *text)
{
    while (*text != '\0' && isWhitespace(*text))
        text++;
    return const_cast<char *>(text);
}

char *find_char_or_comment(const char *text, char c)
{
    // A ";" starts a comment only after a blank, so values such as "a;b" survive.
    bool afterWhitespace = false;
    while (*text != '\0' && *text != c && !(afterWhitespace && *text == ';')) {
        afterWhitespace = isWhitespace(*text);
        text++;
    }
    return const_cast<char *>(text);
}

char *strncpy0(char *dest, const char *src, size_t size)
{
    // As strncpy with its padding, and the last byte always ends the text
    // (written out: newer compilers warn of the cut that is meant here).
    size_t length = strnlen(src, size - 1);
    memcpy(dest, src, length);
    memset(dest + length, 0, size - length);
    return dest;
}

int ini_parse_stream(IniLineReader reader, void *stream, IniHandler handler, void *user)
{
    char line[maxLine];
    char section[maxName] = "";
    char prevName[maxName] = "";
    int32_t lineno = 0;
    int32_t error = 0;

    while (reader(line, maxLine, stream) != nullptr) {
        lineno++;
        bool failed = false;

        char *start = line;
        if (lineno == 1 && static_cast<unsigned char>(start[0]) == 0xEF &&
            static_cast<unsigned char>(start[1]) == 0xBB && static_cast<unsigned char>(start[2]) == 0xBF)
            start += 3;
        start = lskip(rstrip(start));

        if (*start == ';' || *start == '#') {
            continue;
        } else if (*prevName != '\0' && *start != '\0' && start > line) {
            // An indented line continues the previous entry, whatever it looks like.
            failed = handler(user, section, prevName, start, lineno) == 0;
        } else if (*start == '[') {
            char *end = find_char_or_comment(start + 1, ']');
            if (*end == ']') {
                *end = '\0';
                strncpy0(section, start + 1, sizeof section);
                *prevName = '\0';
            } else {
                failed = true;
            }
        } else if (*start != '\0') {
            char *end = find_char_or_comment(start, '=');
            if (*end != '=')
                end = find_char_or_comment(start, ':');
            if (*end == '=' || *end == ':') {
                *end = '\0';
                char *name = rstrip(start);
                char *value = lskip(end + 1);
                end = find_char_or_comment(value, '\0');
                if (*end == ';')
                    *end = '\0';
                rstrip(value);
                strncpy0(prevName, name, sizeof prevName);
                failed = handler(user, section, name, value, lineno) == 0;
            } else {
                failed = true;
            }
        }

        if (failed && error == 0)
            error = lineno;
    }
    return error;
}

int ini_parse_file(FILE *file, IniHandler handler, void *user)
{
    return ini_parse_stream(readFileLine, file, handler, user);
}

int ini_parse_fd(int fd, IniHandler handler, void *user)
{
    // A stream of its own, so that closing it leaves the caller's descriptor open.
    Fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return -1;
    FileStream file(fdopen(copy.get(), "r"));
    if (!file) {
        int err = errno;
        copy.reset();
        errno = err;
        return -1;
    }
    copy.release();  // the stream's now
    return ini_parse_file(file.get(), handler, user);
}

int ini_parse_bytes(const char *data, size_t size, IniHandler handler, void *user)
{
    Bytes bytes = {data, data + size};
    return ini_parse_stream(readBytesLine, &bytes, handler, user);
}

int ini_parse(const char *path, IniHandler handler, void *user)
{
    FileStream file(fopen(path, "r"));
    if (!file)
        return -1;
    return ini_parse_file(file.get(), handler, user);
}

// The offset of an href, against the regular expression it stands for:
// "\?.*offset=([0-9]+)", leftmost-longest, the digits clamped to an int.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex.h>
#include <string>

#include "error.h"
#include "feed.h"

namespace {

regex_t pattern;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (regcomp(&pattern, "\\?.*offset=([0-9]+)", REG_EXTENDED) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An href is text: it ends at its first NUL.
    std::string href(reinterpret_cast<const char *>(data), size);
    href.resize(href.find('\0') == std::string::npos ? href.size() : href.find('\0'));

    int offset = -1;
    try {
        offset = getOffset(href.c_str());
    } catch (const ErrorJump &) {
    }
    clearError();

    // The expression is quadratic in a long href: compared on short ones.
    if (href.size() > 4096)
        return 0;
    regmatch_t match[2];
    int expected = -1;
    if (regexec(&pattern, href.c_str(), 2, match, 0) == 0) {
        errno = 0;
        long value = strtol(href.c_str() + match[1].rm_so, nullptr, 10);
        expected = value > INT_MAX || errno == ERANGE ? INT_MAX : static_cast<int>(value);
    }
    if (offset != expected)
        abort();
    return 0;
}

#include "feed.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex.h>

#include "error.h"
#include "xml.h"

namespace {

const char *const nextHref = "/_:feed/_:link[@rel='next']/@href";
const char *const lastHref = "/_:feed/_:link[@rel='last']/@href";

// Owns a compiled pattern.
struct Regex {
    regex_t compiled;
    bool ready = false;
    ~Regex()
    {
        if (ready)
            regfree(&compiled);
    }
};

}  // namespace

void mungLastUpdatedString(char *text)
{
    if (strlen(text) == 25 && text[22] == ':') {
        text[22] = text[23];
        text[23] = text[24];
        text[24] = '\0';
    }
}

time_t getFeedLastUpdatedTime(xmlDoc *, xmlXPathContext *context)
{
    struct tm parsed;
    memset(&parsed, 0, sizeof parsed);

    XmlText text = XPathSingleResultStr("/_:feed/_:updated/text()", context);
    if (!text) {
        throwError(ERROR_WARNING, "Error: feed has no last updated time");
        return 0;
    }
    char *updated = reinterpret_cast<char *>(text.get());
    mungLastUpdatedString(updated);
    if (strptime(updated, "%FT%T%z", &parsed) == nullptr) {
        throwError(ERROR_WARNING, "Unable to parse last updated string '%s'", updated);
        return 0;
    }
    // The fields are the server's wall clock at its offset; the true moment
    // does not depend on the reader's zone.
    long offset = parsed.tm_gmtoff;
    time_t moment = timegm(&parsed);
    if (moment == -1)
        return -1;
    return moment - offset;
}

XmlText getFeedByNewestURI(xmlDoc *, xmlXPathContext *context)
{
    XmlText href = XPathSingleResultStr("/_:feed/_:entry/_:title[text()='By Newest']/../_:link/@href", context);
    if (!href)
        throwError(ERROR_FATAL, "Couldn't find link to OPDS feed sorted by newest");
    return href;
}

CText getNextURL(xmlXPathContext *context)
{
    XmlText href = XPathSingleResultStr(nextHref, context);
    if (!href)
        return nullptr;
    return URL(asChars(href.get()));
}

int getOffset(const char *text)
{
    long value = -1;
    {
        Regex pattern;
        pattern.ready = regcomp(&pattern.compiled, "\\?.*offset=([0-9]+)", REG_EXTENDED) == 0;
        regmatch_t match[2];
        if (pattern.ready && regexec(&pattern.compiled, text, 2, match, 0) == 0) {
            errno = 0;
            value = strtol(text + match[1].rm_so, nullptr, 10);
            if (value > INT_MAX || errno == ERANGE)
                value = INT_MAX;
        }
    }
    if (value < 0)
        throwError(ERROR_ABORT, "Couldn't extract offset parameter from '%s'", text);
    return static_cast<int>(value);
}

int getNumBooks(xmlXPathContext *context)
{
    XmlText next = XPathSingleResultStr(nextHref, context);
    XmlText last = XPathSingleResultStr(lastHref, context);
    if (!last) {
        next.reset();
        throwError(ERROR_ABORT,
                   "Unable to find link to last page of feed - unable to determine how many books in feed.");
    }
    if (!next)
        return 30;
    long long total = static_cast<long long>(getOffset(asChars(next.get()))) + getOffset(asChars(last.get())) + 1;
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

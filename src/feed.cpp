#include "feed.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>

#include "error.h"
#include "xml.h"

namespace {

const char *const nextHref = "/_:feed/_:link[@rel='next']/@href";
const char *const lastHref = "/_:feed/_:link[@rel='last']/@href";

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
        throwError(ERROR_WARNING, "Unable to parse last updated string '%s'", visibleText(updated).c_str());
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

time_t readRootFeed(const char *url, xmlDoc *doc, xmlXPathContext *context)
{
    if (const char *fault = feedFault())
        throwError(ERROR_ABORT, "Error: feed '%s' is not well-formed (%s)", visibleText(url).c_str(),
                   visibleText(fault).c_str());
    return getFeedLastUpdatedTime(doc, context);
}

XmlText findFeedByNewestURI(xmlXPathContext *context)
{
    return XPathSingleResultStr("/_:feed/_:entry/_:title[text()='By Newest']/../_:link/@href", context);
}

XmlText getFeedByNewestURI(xmlDoc *, xmlXPathContext *context)
{
    XmlText href = findFeedByNewestURI(context);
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

std::string rootFeedReference(const char *url)
{
    std::string path, query;
    CURLU *parsed = curl_url();
    if (parsed != nullptr && url != nullptr &&
        curl_url_set(parsed, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char *part = nullptr;
        if (curl_url_get(parsed, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
            path = part;
            curl_free(part);
        }
        part = nullptr;
        if (curl_url_get(parsed, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
            query = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(parsed);

    while (!path.empty() && path.back() == '/')
        path.pop_back();
    constexpr const char *opds = "/opds";
    if (path.size() < 5 || path.compare(path.size() - 5, 5, opds) != 0)
        path += opds;
    return query.empty() ? path : path + "?" + query;
}

int getOffset(const char *text)
{
    // What "\?.*offset=([0-9]+)" picks (leftmost, longest): the digits after
    // the last "offset=" that is followed by a digit, after the first "?". A
    // scan, because the regular expression is quadratic in a long href.
    const char *digits = nullptr;
    if (const char *question = strchr(text, '?')) {
        for (const char *at = strstr(question + 1, "offset="); at != nullptr; at = strstr(at + 1, "offset=")) {
            if (at[7] >= '0' && at[7] <= '9')
                digits = at + 7;
        }
    }
    long value = -1;
    if (digits != nullptr) {
        errno = 0;
        value = strtol(digits, nullptr, 10);
        if (value > INT_MAX || errno == ERANGE)
            value = INT_MAX;
    }
    if (value < 0)
        throwError(ERROR_ABORT, "Couldn't extract offset parameter from '%s'", visibleText(text).c_str());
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

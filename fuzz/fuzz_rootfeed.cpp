// The root feed: bytes parsed as a transfer's would be, then read as a cycle
// reads it (last-updated time, the newest-first link resolved, on the
// configured server unless the link is absolute), the link held to the
// query of the "By Newest" title that the walk replaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "feed.h"
#include "hosts.h"
#include "xml.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    initLibxml();
    calibreBaseURL = "http://127.0.0.1:8080/calibre/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        // Declared so that the context is released before its document.
        XmlDoc doc;
        XPathContext context;
        doc = parseFeed(reinterpret_cast<const char *>(data), size, "fuzz", &context);
        readRootFeed("fuzz", doc.get(), context.get());
        // getFeedByNewestURI without its exit when there is none.
        XmlText newest = findFeedByNewestURI(context.get());
        if (newest)
            checkRequestHost(asChars(newest.get()));
        // The walk gives what the query of the title gives, where it finds a
        // link; otherwise a link whose path ends in the newest-first list.
        // The query is quadratic in the titled entries: held to it only
        // where that is cheap, so that a large feed stays within the time limit.
        const char *const titled = "/_:feed/_:entry/_:title[text()='By Newest']/../_:link/@href";
        xmlNode *root = xmlDocGetRootElement(doc.get());
        bool small = root != nullptr && xmlChildElementCount(root) <= 2000;
        if (small && XPathQuery(titled, context.get())) {
            XmlText queried = XPathSingleResultStr(titled, context.get());
            if (!queried != !newest || (queried && !xmlStrEqual(queried.get(), newest.get())))
                abort();
        } else if (small && newest) {
            const char *href = asChars(newest.get());
            size_t path = strcspn(href, "?#");
            const char *const list = "/opds/navcatalog/4f6e6577657374";
            if (path < strlen(list) || strncmp(href + path - strlen(list), list, strlen(list)) != 0)
                abort();
        }
    } catch (const ErrorJump &) {
    }
    clearError();
    return 0;
}

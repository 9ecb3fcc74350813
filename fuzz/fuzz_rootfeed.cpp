// The root feed: bytes parsed as a transfer's would be, then read as a cycle
// reads it (last-updated time, the "By Newest" link resolved, on the
// configured server unless the link is absolute).
#include <cstddef>
#include <cstdint>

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
        if (XmlText newest = findFeedByNewestURI(context.get()))
            checkRequestHost(asChars(newest.get()));
    } catch (const ErrorJump &) {
    }
    clearError();
    return 0;
}

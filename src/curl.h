// The cycle's HTTP session: one libcurl easy handle per cycle.
#pragma once

#include <curl/curl.h>

extern CURL *curl;                        // null outside a cycle
extern char curlerrbuf[CURL_ERROR_SIZE];  // emptied when a session opens

// New handle in `curl` with the session options. Level 1 when no handle.
void beginCurlSession();

// Ends the session; does nothing when there is none.
void endCurlSession();

// Fetches `url` into `path`. Returns only when `path` holds the whole body of
// a 200 answer; every failure is a level-1 report.
void curlGetFile(const char *url, const char *path);

// The transfer outcome rule: level 1 unless `result` is CURLE_OK and the
// status is 200.
void judgeTransfer(CURLcode result, const char *url);

// Owners of libcurl's handles and texts.
#pragma once

#include <memory>

#include <curl/curl.h>

struct CleanupCurl {
    void operator()(CURL *handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CleanupCurlUrl {
    void operator()(CURLU *url) const noexcept { curl_url_cleanup(url); }
};
struct FreeCurlText {
    void operator()(char *text) const noexcept { curl_free(text); }
};

struct FreeCurlList {
    void operator()(curl_slist *list) const noexcept { curl_slist_free_all(list); }
};

using CurlUrl = std::unique_ptr<CURLU, CleanupCurlUrl>;
using CurlList = std::unique_ptr<curl_slist, FreeCurlList>;  // header lists
using CurlText = std::unique_ptr<char, FreeCurlText>;  // texts from curl_url_get and the like

// An easy handle, cleaned up on destruction or reset. It converts to the
// CURL * that every libcurl call takes, so a call reads as it would with the
// bare handle; null when it holds none.
class CurlEasy {
public:
    CurlEasy() = default;
    explicit CurlEasy(CURL *handle) : handle_(handle) {}

    operator CURL *() const { return handle_.get(); }
    void reset(CURL *handle = nullptr) { handle_.reset(handle); }

private:
    std::unique_ptr<CURL, CleanupCurl> handle_;
};

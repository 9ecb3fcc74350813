#include "curl.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "config.h"
#include "error.h"
#include "files.h"
#include "curlhandles.h"
#include "handles.h"
#include "memory.h"

// Never destroyed: a fatal report may end the process from inside one of the
// handle's own callbacks, where cleaning it up is not allowed.
CurlEasy &curl = *new CurlEasy;
char curlerrbuf[CURL_ERROR_SIZE];

namespace {

constexpr long connectTimeoutSeconds = 30;


// Scheme, host and port of `url`; false when it does not parse.
bool originOf(const char *url, CurlText *scheme, CurlText *host, CurlText *port)
{
    if (url == nullptr)
        return false;
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return false;
    char *part = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK)
        return false;
    scheme->reset(part);
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK)
        return false;
    host->reset(part);
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return false;
    port->reset(part);
    return true;
}

// Length of the scheme and its ":" at the start of `text`, 0 without one.
size_t schemeLength(const char *text)
{
    if (!isalpha(static_cast<unsigned char>(text[0])))
        return 0;
    size_t at = 1;
    while (isalnum(static_cast<unsigned char>(text[at])) || text[at] == '+' || text[at] == '-' || text[at] == '.')
        at++;
    return text[at] == ':' ? at + 1 : 0;
}

bool isHexDigit(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// `text` up to its fragment (which never goes to the server), with every byte
// that RFC 3986 does not allow as it stands in a path or a query written as
// %XX: controls, blanks, bytes past ASCII, the quote, < > \ ^ ` { | }, and a
// "%" that begins no escape. The scheme and the authority are left for
// libcurl to judge: an encoded host would only fail differently.
std::string encodeDisallowed(const char *text)
{
    size_t start = schemeLength(text);
    if (text[start] == '/' && text[start + 1] == '/')
        start += 2 + strcspn(text + start + 2, "/?#");
    std::string out(text, start);
    static const char hex[] = "0123456789ABCDEF";
    for (const char *at = text + start; *at != '\0' && *at != '#'; at++) {
        auto c = static_cast<unsigned char>(*at);
        bool escape = c == '%' && isHexDigit(at[1]) && isHexDigit(at[2]);
        if (c <= 0x20 || c >= 0x7F || strchr("\"<>\\^`{|}", c) != nullptr || (c == '%' && !escape)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The whole URL held by `parsed`, as an ordinary malloc text; null on failure.
CText textOf(CURLU *parsed)
{
    char *part = nullptr;
    if (curl_url_get(parsed, CURLUPART_URL, &part, 0) != CURLUE_OK)
        return nullptr;
    CurlText held(part);
    size_t size = strlen(part) + 1;
    CText copy(static_cast<char *>(mallocOrDie(static_cast<int32_t>(size))));
    memcpy(copy.get(), part, size);
    return copy;
}

// The headers of the latest answer that the cycle reads. A transfer that
// meets a challenge or a "100 Continue" has several answers: each status
// line starts afresh (and counts, so a body is judged by its own answer).
struct AnswerHeaders {
    char date[64];
    char retryAfter[64];
    char instance[64];
    char etag[256];
    char contentRange[128];
};
AnswerHeaders answer;
unsigned answerCount = 0;

// Where a body goes; `error` keeps the errno of the first failed write,
// which libcurl would otherwise turn into its generic text. Every
// writeBackStep bytes the storage is set to work on what has arrived, so a
// large book is mostly on disk when it is flushed. The book's answer (a 200,
// or the 206 of the rest asked for) is taken and held to `room` bytes (-1:
// any); `noRoom` tells why one was stopped. Any other answer's body is
// dropped: an error page is not the book's.
struct FileSink {
    int fd = -1;
    int error = 0;
    off_t written = 0;      // of this answer's body
    off_t startedUpTo = 0;  // of it, written back
    int64_t room = -1;
    Resumption *resumption = nullptr;
    uint64_t base = 0;       // bytes in the temporary before this answer's
    bool asked = false;      // only the rest was asked for
    unsigned lookedAt = 0;   // the answer looked at, before its first byte (answerCount; 0: none)
    bool taken = false;      // its body goes into the temporary
    bool appending = false;  // a 206 for the rest
    bool badRange = false;   // a 206 for something else
    int64_t length = -1;     // its Content-Length, -1 when it has none
    NoRoom noRoom;
};

constexpr off_t writeBackStep = 1 << 20;

// What curlFetchFile returns for a body that did not fit.
TemporaryFile nothingFetched()
{
    TemporaryFile none("");
    none.keep();
    return none;
}

// The answer's ETag when it is one an If-Range may carry: strong, whole.
std::string strongETag()
{
    size_t length = strlen(answer.etag);
    if (length == 0 || length + 1 >= sizeof answer.etag || strncmp(answer.etag, "W/", 2) == 0)
        return "";
    return answer.etag;
}

// The first byte of a "bytes first-last/total" Content-Range, -1 when it
// is not one.
int64_t rangeStart(const char *value)
{
    unsigned long long first = 0, last = 0;
    char slash = 0;
    if (sscanf(value, "bytes %llu-%llu%c", &first, &last, &slash) != 3 || slash != '/' || last < first)
        return -1;
    return static_cast<int64_t>(first);
}

// The headers are in: whether the answer's body is the book's, and whether
// it fits, before any of it reaches the storage. False stops the transfer.
bool lookAtAnswer(FileSink *sink) noexcept
{
    sink->lookedAt = answerCount;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    sink->taken = sink->appending = false;
    if (status == 200) {
        // The whole book again: what was kept is another answer's.
        if (sink->base > 0 && (ftruncate(sink->fd, 0) != 0 || lseek(sink->fd, 0, SEEK_SET) != 0)) {
            sink->error = errno != 0 ? errno : EIO;
            return false;
        }
        sink->base = 0;
        sink->taken = true;
        if (sink->resumption != nullptr && sink->resumption->restarted)
            sink->resumption->restarted(strongETag());
    } else if (status == 206 && sink->asked) {
        std::string etag = strongETag();
        if (rangeStart(answer.contentRange) != static_cast<int64_t>(sink->base) ||
            (!etag.empty() && etag != sink->resumption->etag)) {
            sink->badRange = true;
            return false;
        }
        sink->taken = sink->appending = true;
    }
    sink->length = sink->taken ? length : -1;
    if (sink->taken && sink->room >= 0 && length > sink->room) {
        sink->noRoom = {true, length, true};
        return false;
    }
    return true;
}

size_t writeToFile(char *data, size_t size, size_t count, void *target) noexcept
{
    auto *sink = static_cast<FileSink *>(target);
    size_t bytes = size * count;
    if (sink->lookedAt != answerCount && !lookAtAnswer(sink))
        return 0;
    if (!sink->taken)
        return bytes;
    if (sink->room >= 0 && sink->written + static_cast<int64_t>(bytes) > sink->room) {
        sink->noRoom = {true, sink->written + static_cast<int64_t>(bytes), false};
        return 0;
    }
    if (!writeAll(sink->fd, data, bytes)) {
        if (sink->error == 0)
            sink->error = errno != 0 ? errno : EIO;
        if (storageFull(sink->error)) {
            int64_t reached = sink->written + static_cast<int64_t>(bytes);
            sink->noRoom = sink->length >= 0 ? NoRoom{true, sink->length, true} : NoRoom{true, reached, false};
        }
        return 0;
    }
    sink->written += static_cast<off_t>(bytes);
    if (sink->written - sink->startedUpTo >= writeBackStep) {
        auto base = static_cast<off_t>(sink->base);
        startWriteBack(sink->fd, base + sink->startedUpTo, sink->written - sink->startedUpTo);
        sink->startedUpTo = sink->written;
    }
    return bytes;
}

// The longest pause asked for since takeRequestedPause.
int32_t requestedPause = 0;

// Copies the value of the header line `line` into `value` when it is the
// header `name` (any case); blanks and the line end are trimmed.
template <size_t N>
void keepHeader(const char *line, size_t length, const char *name, char (&value)[N]) noexcept
{
    size_t nameLength = strlen(name);
    if (length <= nameLength || strncasecmp(line, name, nameLength) != 0 || line[nameLength] != ':')
        return;
    const char *from = line + nameLength + 1;
    const char *end = line + length;
    while (from < end && (*from == ' ' || *from == '\t'))
        from++;
    while (end > from && strchr(" \t\r\n", end[-1]) != nullptr)
        end--;
    size_t kept = std::min(static_cast<size_t>(end - from), sizeof value - 1);
    memcpy(value, from, kept);
    value[kept] = '\0';
}

// The stall watch of the transfer under way: libcurl's own low-speed limit
// averages over its last seconds and so ends a silent transfer seconds after
// the limit; this one ends it within a second of config.stalltimeout.
struct StallWatch {
    bool armed = false;      // the connection is made: silence counts from here
    std::chrono::steady_clock::time_point lastByte;  // of the latest byte received, or of arming
    curl_off_t received = 0;
    bool stalled = false;    // the transfer was ended by this watch
};
StallWatch stall;

void noteByteReceived() noexcept
{
    if (stall.armed)
        stall.lastByte = std::chrono::steady_clock::now();
}

// Called by libcurl once its connection is made, before the request: the
// connect limit alone bounds the time before it.
int armStallWatch(void *, char *, char *, int, int) noexcept
{
    stall.armed = true;
    stall.lastByte = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls it at least about once a second, also while nothing arrives.
int watchForStall(void *, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept
{
    if (!stall.armed)
        return 0;
    auto now = std::chrono::steady_clock::now();
    if (dlnow != stall.received) {
        stall.received = dlnow;
        stall.lastByte = now;
        return 0;
    }
    if (now - stall.lastByte < std::chrono::seconds(config.stalltimeout))
        return 0;
    stall.stalled = true;
    return 1;
}

size_t readHeader(char *data, size_t size, size_t count, void *) noexcept
{
    size_t length = size * count;
    noteByteReceived();
    if (length >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        answer = AnswerHeaders{};
        answerCount++;
        return length;
    }
    keepHeader(data, length, "Date", answer.date);
    keepHeader(data, length, "Retry-After", answer.retryAfter);
    keepHeader(data, length, "Calibre-Instance-Id", answer.instance);
    keepHeader(data, length, "ETag", answer.etag);
    keepHeader(data, length, "Content-Range", answer.contentRange);
    return length;
}

}  // namespace

void beginCurlSession()
{
    endCurlSession();
    curl.reset(curl_easy_init());
    if (curl == nullptr)
        abortCycle("Error initialising libcurl");
    curlerrbuf[0] = '\0';

    const char *device = config.device != nullptr ? config.device : "";
    size_t length = strlen(device);
    CText interface(static_cast<char *>(mallocOrDie(static_cast<int32_t>(length + 4))));
    memcpy(interface.get(), "if!", 3);
    memcpy(interface.get() + 3, device, length + 1);

    curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.get());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(curl, CURLOPT_USERNAME, config.username);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlerrbuf);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, config.timeout);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    // A Wi-Fi link that drops mid-transfer, or a server that accepts and
    // never answers, sends nothing more: without these limits the cycle
    // would wait for it until the reader reboots (timeout 0 is no limit).
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    if (config.stalltimeout > 0) {
#if LIBCURL_VERSION_NUM >= 0x075000
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, armStallWatch);
#endif
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchForStall);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // Otherwise libcurl swaps the SIGPIPE and SIGALRM handlers around every
    // request; SIGPIPE is ignored for good at start-up, and the threaded
    // resolver keeps its time limit without the alarm.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A server with a certificate of its own: that file alone is trusted,
    // also where libcurl was built with a CA folder besides its bundle.
    if (config.cafile != nullptr && *config.cafile != '\0') {
        curl_easy_setopt(curl, CURLOPT_CAINFO, config.cafile);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // A catalogue link may name any scheme libcurl knows, file:// included;
    // only the web may reach the reader's library.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

void endCurlSession() { curl.reset(); }

bool sameOrigin(const char *url, const char *other)
{
    CurlText scheme, host, port, otherScheme, otherHost, otherPort;
    if (!originOf(url, &scheme, &host, &port) || !originOf(other, &otherScheme, &otherHost, &otherPort))
        return false;
    return strcasecmp(scheme.get(), otherScheme.get()) == 0 && strcasecmp(host.get(), otherHost.get()) == 0 &&
           strcmp(port.get(), otherPort.get()) == 0;
}

CText serverURL(const char *url)
{
    // libcurl reads "http:/h" and "http:///h" as naming the host h, where RFC
    // 3986 sees none: with two readings, neither is taken.
    size_t scheme = url != nullptr ? schemeLength(url) : 0;
    if (scheme == 0 || strncmp(url + scheme, "//", 2) != 0 || url[scheme + 2] == '\0' ||
        strchr("/?#", url[scheme + 2]) != nullptr)
        return nullptr;
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, encodeDisallowed(url).c_str(), 0) != CURLUE_OK)
        return nullptr;
    char *part = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK)
        return nullptr;
    CurlText host(part);
    if (host.get()[0] == '\0')
        return nullptr;
    // "//calibre/opds", built from a path "//calibre", is a reference to the host "calibre".
    if (curl_url_get(parsed.get(), CURLUPART_PATH, &part, 0) != CURLUE_OK)
        return nullptr;
    CurlText path(part);
    std::string single;
    for (const char *at = path.get(); *at != '\0'; at++) {
        if (*at != '/' || single.empty() || single.back() != '/')
            single += *at;
    }
    if (curl_url_set(parsed.get(), CURLUPART_PATH, single.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return textOf(parsed.get());
}

CText resolveURL(const char *base, const char *reference)
{
    if (base == nullptr || reference == nullptr)
        return nullptr;
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, base, 0) != CURLUE_OK)
        return nullptr;
    curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
    std::string relative = encodeDisallowed(reference);
    // An empty reference is the base itself; libcurl 7.88 would take the
    // base's folder.
    if (!relative.empty() && curl_url_set(parsed.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return textOf(parsed.get());
}

void setTransferURL(const char *url)
{
    // An absolute catalogue link may point anywhere: the password is for the
    // configured server alone.
    bool trusted = config.username != nullptr && sameOrigin(url, config.url);
    curl_easy_setopt(curl, CURLOPT_USERNAME, trusted ? config.username : nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, trusted ? config.password : nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    answer = AnswerHeaders{};
}

CURLcode performTransfer(const char *url, curl_write_callback write, void *data)
{
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, data);
    setTransferURL(url);
    stall = StallWatch{};
#if LIBCURL_VERSION_NUM < 0x075000
    armStallWatch(nullptr, nullptr, nullptr, 0, 0);
#endif
    return curl_easy_perform(curl);
}

std::string temporaryPathFor(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    constexpr size_t room = maxNameBytes - (1 + 5);  // "." and ".part"
    name.resize(utf8Cut(name.data(), name.size(), room));
    return folder + "." + name + ".part";
}

namespace {

// The Range and If-Range of one transfer, taken off the session again when
// it ends: the next transfer (a feed) asks for everything.
class RangeRequest {
public:
    RangeRequest(uint64_t from, const std::string &etag)
    {
        if (from == 0)
            return;
        range_ = std::to_string(from) + "-";
        headers_.reset(curl_slist_append(nullptr, ("If-Range: " + etag).c_str()));
        curl_easy_setopt(curl, CURLOPT_RANGE, range_.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
    }
    ~RangeRequest()
    {
        if (range_.empty())
            return;
        curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    }
    RangeRequest(const RangeRequest &) = delete;
    RangeRequest &operator=(const RangeRequest &) = delete;

private:
    std::string range_;
    CurlList headers_;
};

// The total of a "bytes */total" Content-Range, -1 when it is not one.
int64_t unsatisfiedTotal(const char *value)
{
    unsigned long long total = 0;
    char end = 0;
    if (sscanf(value, "bytes */%llu%c", &total, &end) != 1)
        return -1;
    return static_cast<int64_t>(total);
}

long answerStatus()
{
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

TemporaryFile curlFetchFile(const char *url, const char *path, int64_t room, NoRoom *noRoom, TransferFault *fault,
                            bool *missing, Resumption *resumption)
{
    TemporaryFile temporary(temporaryPathFor(path));
    uint64_t base = resumption != nullptr && !resumption->etag.empty() ? resumption->kept : 0;
    if (!temporary.create(base > 0 ? &base : nullptr)) {
        int err = errno;
        if (noRoom != nullptr && storageFull(err)) {
            *noRoom = {true, 1, false};
            return nothingFetched();
        }
        if (fault != nullptr)
            *fault = TransferFault::cycle;
        abortCycle(failureOf(err), "Error opening %s for writing: %s", path,
                   strerror(err));
    }

    // A 416 to the rest asked for: the book may be whole already; if not,
    // it is asked for whole, once.
    bool ask = base > 0;
    FileSink sink;
    CURLcode result;
    for (;;) {
        sink = FileSink{};
        sink.fd = temporary.fd();
        sink.room = noRoom != nullptr ? room : -1;
        sink.resumption = resumption;
        sink.base = base;
        sink.asked = ask;
        {
            RangeRequest range(ask ? base : 0, ask ? resumption->etag : "");
            result = performTransfer(url, writeToFile, &sink);
        }
        if (result == CURLE_OK && sink.lookedAt != answerCount && !lookAtAnswer(&sink))
            result = CURLE_WRITE_ERROR;
        if (!ask || result != CURLE_OK || answerStatus() != 416)
            break;
        if (unsatisfiedTotal(answer.contentRange) == static_cast<int64_t>(base)) {
            sink.taken = sink.appending = true;
            break;
        }
        ask = false;
    }
    if (result == CURLE_WRITE_ERROR && sink.noRoom.met && noRoom != nullptr) {
        *noRoom = sink.noRoom;
        return nothingFetched();
    }
    if (result == CURLE_WRITE_ERROR && sink.error != 0) {
        if (fault != nullptr)
            *fault = TransferFault::cycle;
        abortCycle(failureOf(sink.error), "Error writing %s: %s", path,
                   strerror(sink.error));
    }
    long status = answerStatus();
    if (missing != nullptr && result == CURLE_OK && status == 404) {
        *missing = true;
        return nothingFetched();
    }
    if (resumption != nullptr && result != CURLE_OK && result != CURLE_WRITE_ERROR && sink.taken) {
        // Cut short: what came is kept for the rest, once it is on disk.
        uint64_t size = sink.base + static_cast<uint64_t>(sink.written);
        if (size > 0 && temporary.flush() && resumption->cut && resumption->cut(size)) {
            temporary.keep();
            resumption->keptTemporary = true;
        }
    }
    if (ask && result == CURLE_OK && !sink.taken && (status == 429 || status == 503)) {
        // A busy server said nothing of the book: what is kept stays.
        temporary.keep();
        resumption->keptTemporary = true;
    }
    if (sink.badRange)
        judgeTransfer(CURLE_OK, url, fault);
    if (!(result == CURLE_OK && sink.appending))
        judgeTransfer(result, url, fault);
    // The rest goes to the storage while the next book is fetched.
    startWriteBack(temporary.fd(), static_cast<off_t>(sink.base) + sink.startedUpTo, 0);
    return temporary;
}

namespace {

// A failed transfer's category: the server's host not found or not
// connected to, also when the time ran out before the request was sent.
Failure transferFailure(CURLcode result)
{
    if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY ||
        result == CURLE_COULDNT_CONNECT)
        return Failure::serverUnreachable;
    long sent = 0;
    if (result == CURLE_OPERATION_TIMEDOUT && curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK &&
        sent == 0)
        return Failure::serverUnreachable;
    return Failure::other;
}

}  // namespace

void judgeTransfer(CURLcode result, const char *url, TransferFault *fault)
{
    TransferFault judged = TransferFault::cycle;
    if (result != CURLE_OK && stall.stalled) {
        // A link gone silent holds back the next book as much as this one.
        if (fault != nullptr)
            *fault = TransferFault::cycle;
        abortCycle(transferFailure(CURLE_OPERATION_TIMEDOUT),
                   "Operation too slow. Less than 1 bytes/sec transferred the last %ld seconds", config.stalltimeout);
    }
    if (result != CURLE_OK) {
        // libcurl ends a connection not made and the total limit alike; only
        // the total limit is the transfer's own (a large book on a slow
        // link), and only it ends a transfer at its full time. libcurl
        // starts the limit's clock a moment before the transfer's time.
        constexpr curl_off_t slack = 50000;  // microseconds
        curl_off_t elapsed = 0;
        curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &elapsed);
        bool limitReached = config.timeout > 0 && elapsed + slack >= static_cast<curl_off_t>(config.timeout) * 1000000;
        if (result == CURLE_OPERATION_TIMEDOUT && limitReached)
            judged = TransferFault::book;
        if (fault != nullptr)
            *fault = judged;
        // libcurl's text may quote the server's answer or the address.
        abortCycle(transferFailure(result), "%s",
                   curlerrbuf[0] != '\0' ? visibleText(curlerrbuf).c_str() : curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        bool refused = status == 0 || status == 401 || status == 403 || status == 407;
        judged = refused ? TransferFault::cycle : TransferFault::book;
        // A busy server says when to come back; asking for the next book
        // meanwhile is what it asked us not to do.
        if (status == 429 || status == 503) {
            int32_t pause = retryAfterSeconds(answer.retryAfter, lastAnswerDate());
            requestedPause = std::max(requestedPause, pause);
            if (status == 429 || pause >= 0)
                judged = TransferFault::busy;
        }
        if (fault != nullptr)
            *fault = judged;
        abortCycle(refused && status != 0 ? Failure::loginRefused : Failure::other,
                   "Error getting '%s': Server returned HTTP status %.3d", visibleText(url).c_str(),
                   static_cast<int>(status));
    }
}

time_t lastAnswerDate()
{
    return answer.date[0] != '\0' ? curl_getdate(answer.date, nullptr) : -1;
}

std::string lastAnswerInstance() { return answer.instance; }

int32_t retryAfterSeconds(const char *retryAfter, time_t date)
{
    if (retryAfter == nullptr || *retryAfter == '\0')
        return -1;
    int64_t seconds;
    if (strspn(retryAfter, "0123456789") == strlen(retryAfter)) {
        errno = 0;
        unsigned long long value = strtoull(retryAfter, nullptr, 10);
        seconds = errno == ERANGE || value > maxRequestedPause ? maxRequestedPause : static_cast<int64_t>(value);
    } else {
        time_t when = curl_getdate(retryAfter, nullptr);
        if (when == -1)
            return -1;
        // Against the server's own clock where it gave one: the reader's
        // may be far off.
        seconds = static_cast<int64_t>(when) - static_cast<int64_t>(date >= 0 ? date : time(nullptr));
    }
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, maxRequestedPause));
}

int32_t takeRequestedPause()
{
    int32_t pause = requestedPause;
    requestedPause = 0;
    return pause;
}

#include "curl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "config.h"
#include "error.h"
#include "files.h"
#include "handles.h"
#include "memory.h"

CURL *curl = nullptr;
char curlerrbuf[CURL_ERROR_SIZE];
TransferFault lastTransferFault = TransferFault::cycle;

namespace {

constexpr long connectTimeoutSeconds = 30;

// Longest file name a FAT or Linux folder holds.
constexpr size_t maxNameBytes = 255;

struct FreeCurlUrl {
    void operator()(CURLU *url) const noexcept { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, FreeCurlUrl>;
struct FreeCurlText {
    void operator()(char *text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, FreeCurlText>;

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

// Where a body goes; `error` keeps the errno of the first failed write,
// which libcurl would otherwise turn into its generic text. Every
// writeBackStep bytes the storage is set to work on what has arrived, so a
// large book is mostly on disk when it is flushed. A 200 answer's body is
// held to `room` bytes (-1: any); `noRoom` tells why one was stopped.
struct FileSink {
    int fd;
    int error;
    off_t written;
    off_t startedUpTo;
    int64_t room;
    bool looked;     // at the answer's status and size, before its first byte
    bool limited;    // a 200 answer, held to `room`
    int64_t length;  // its Content-Length, -1 when it has none
    NoRoom noRoom;
};

constexpr off_t writeBackStep = 1 << 20;

bool storageFull(int err) { return err == ENOSPC || err == EDQUOT; }

// What curlFetchFile returns for a body that did not fit.
TemporaryFile nothingFetched()
{
    TemporaryFile none("");
    none.keep();
    return none;
}

size_t writeToFile(char *data, size_t size, size_t count, void *target) noexcept
{
    auto *sink = static_cast<FileSink *>(target);
    size_t bytes = size * count;
    if (!sink->looked) {
        // The headers are in: a book that cannot fit is refused before any
        // of it reaches the storage.
        sink->looked = true;
        long status = 0;
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        sink->limited = status == 200 && sink->room >= 0;
        sink->length = status == 200 ? length : -1;
        if (sink->limited && length > sink->room) {
            sink->noRoom = {true, length, true};
            return 0;
        }
    }
    if (sink->limited && sink->written + static_cast<int64_t>(bytes) > sink->room) {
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
        startWriteBack(sink->fd, sink->startedUpTo, sink->written - sink->startedUpTo);
        sink->startedUpTo = sink->written;
    }
    return bytes;
}

}  // namespace

void beginCurlSession()
{
    endCurlSession();
    curl = curl_easy_init();
    if (curl == nullptr)
        throwError(ERROR_ABORT, "Error initialising libcurl");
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
    // A Wi-Fi link that drops mid-transfer, or a server that accepts and
    // never answers, sends nothing more: without these limits the cycle
    // would wait for it until the reader reboots (timeout 0 is no limit).
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    if (config.stalltimeout > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, config.stalltimeout);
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

void endCurlSession()
{
    if (curl != nullptr)
        curl_easy_cleanup(curl);
    curl = nullptr;
}

bool sameOrigin(const char *url, const char *other)
{
    CurlText scheme, host, port, otherScheme, otherHost, otherPort;
    if (!originOf(url, &scheme, &host, &port) || !originOf(other, &otherScheme, &otherHost, &otherPort))
        return false;
    return strcasecmp(scheme.get(), otherScheme.get()) == 0 && strcasecmp(host.get(), otherHost.get()) == 0 &&
           strcmp(port.get(), otherPort.get()) == 0;
}

void setTransferURL(const char *url)
{
    // An absolute catalogue link may point anywhere: the password is for the
    // configured server alone.
    bool trusted = config.username != nullptr && sameOrigin(url, config.url);
    curl_easy_setopt(curl, CURLOPT_USERNAME, trusted ? config.username : nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, trusted ? config.password : nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, url);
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

TemporaryFile curlFetchFile(const char *url, const char *path, int64_t room, NoRoom *noRoom)
{
    TemporaryFile temporary(temporaryPathFor(path));
    if (!temporary.create()) {
        if (noRoom != nullptr && storageFull(errno)) {
            *noRoom = {true, 1, false};
            return nothingFetched();
        }
        throwError(ERROR_ABORT, "Error opening %s for writing: %s", path, strerror(errno));
    }

    FileSink sink{temporary.fd(), 0, 0, 0, noRoom != nullptr ? room : -1, false, false, -1, {}};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    setTransferURL(url);
    CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_WRITE_ERROR && sink.noRoom.met && noRoom != nullptr) {
        *noRoom = sink.noRoom;
        return nothingFetched();
    }
    if (result == CURLE_WRITE_ERROR && sink.error != 0) {
        lastTransferFault = TransferFault::cycle;
        throwError(ERROR_ABORT, "Error writing %s: %s", path, strerror(sink.error));
    }
    judgeTransfer(result, url);
    // The rest goes to the storage while the next book is fetched.
    startWriteBack(temporary.fd(), sink.startedUpTo, 0);
    return temporary;
}

void curlGetFile(const char *url, const char *path)
{
    TemporaryFile fetched = curlFetchFile(url, path);
    // Only a body known to be on disk may take the book's name.
    if (!fetched.flush())
        throwError(ERROR_ABORT, "Error writing %s: %s", path, strerror(errno));
    if (rename(fetched.path().c_str(), path) != 0)
        throwError(ERROR_ABORT, "Error renaming %s to %s: %s", fetched.path().c_str(), path, strerror(errno));
    fetched.keep();
    syncFolderOf(path);
}

void judgeTransfer(CURLcode result, const char *url)
{
    if (result != CURLE_OK) {
        // libcurl ends both a stall and the total limit with this code; only
        // the limit is the transfer's own (a large book on a slow link).
        bool stalled = strncmp(curlerrbuf, "Operation too slow", 18) == 0;
        lastTransferFault = result == CURLE_OPERATION_TIMEDOUT && config.timeout > 0 && !stalled
                                ? TransferFault::book
                                : TransferFault::cycle;
        throwError(ERROR_ABORT, "%s", curlerrbuf[0] != '\0' ? curlerrbuf : curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        bool refused = status == 0 || status == 401 || status == 403 || status == 407;
        lastTransferFault = refused ? TransferFault::cycle : TransferFault::book;
        throwError(ERROR_ABORT, "Error getting '%s': Server returned HTTP status %.3d", url != nullptr ? url : "",
                   static_cast<int>(status));
    }
}

// The cycle's HTTP session: one libcurl easy handle per cycle, shared by
// every transfer of the cycle, each judged by one outcome rule.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <curl/curl.h>

#include "curlhandles.h"
#include "files.h"
#include "handles.h"

extern CurlEasy &curl;                    // null outside a cycle
extern char curlerrbuf[CURL_ERROR_SIZE];  // emptied when a session opens

// Opens the cycle's session: a new handle in `curl` with the session options
// (interface "if!" + config.device, any auth method, the credentials, the
// error buffer, config.timeout, a 30-second connect limit, config.stalltimeout
// seconds without a received byte once connected ending a transfer (within
// a second; judgeTransfer reports it), TCP keep-alive, no
// signals (libcurl then leaves the handlers alone), http and https only;
// with a non-empty config.cafile, that file as the only CA store). Level 1
// when libcurl gives no handle.
void beginCurlSession();

// The cycle's clean-up: releases the handle and nulls `curl`; does nothing
// when there is no session.
void endCurlSession();

// Sets the transfer's URL, and sends the configured credentials only when
// `url` has the scheme, host and port of config.url.
void setTransferURL(const char *url);

// One transfer over the session: setTransferURL(url), the body handed to
// `write` with `data` as it arrives. libcurl's result, for judgeTransfer.
CURLcode performTransfer(const char *url, curl_write_callback write, void *data);

// True when both URLs parse and have the same scheme, host and port (default
// ports filled in).
bool sameOrigin(const char *url, const char *other);

// The configured server's address in the one form every request is built
// from: bytes not allowed as they stand percent-encoded (as resolveURL does),
// runs of "/" in the path made one, no fragment. Null unless `url` is
// "scheme://" followed by a host that libcurl accepts.
CText serverURL(const char *url);

// `reference` resolved against the absolute URL `base` as RFC 3986 lays down,
// by libcurl's URL parser, the one that makes the request; the reference's
// bytes not allowed as they stand are percent-encoded first (the scheme and
// the host excepted), its fragment and the base's are dropped. An absolute
// reference ("https://other/x", "//other/x") keeps its own host. Null when
// either does not parse or names a scheme libcurl does not know.
CText resolveURL(const char *base, const char *reference);

// What a failed transfer says about the rest of the cycle: `book` when only
// that transfer's own answer failed (an HTTP status other than an
// authentication refusal, or the config.timeout limit), so the next book may
// still arrive; `cycle` for the connection, a stall, the server's refusal of
// the credentials, or the storage. `busy`: the server asked to be left alone
// for a while (429, or 503 with a Retry-After): no further book is asked for
// in this cycle.
enum class TransferFault { cycle, book, busy };

// Why a transfer into the storage stopped for want of room.
struct NoRoom {
    bool met = false;
    int64_t needed = 0;  // the body's size when `exact`, else at least this many bytes
    bool exact = false;
};

// A fetch that may go on from the bytes an earlier one left in the
// temporary, and what it tells of them.
struct Resumption {
    // In: the temporary's bytes, of the answer tagged `etag`. With both, only
    // the rest is asked for ("Range: bytes=<kept>-", "If-Range: <etag>"): a
    // 206 whose Content-Range starts there is appended, a 200 replaces them,
    // a 416 saying the book is `kept` bytes long leaves them as the whole
    // book, any other 416 asks again for all of it.
    uint64_t kept = 0;
    std::string etag;
    // Called before the first byte of an answer from byte 0 goes into the
    // (emptied) temporary, with its strong ETag ("" none).
    std::function<void(const std::string &etag)> restarted;
    // Called when the connection, a stall or the time limit cut the
    // transfer with bytes of an answer taken in the temporary, once they are
    // flushed, with their count; true keeps the temporary, before the report.
    std::function<bool(uint64_t size)> cut;
    // Out: the fetch failed and the temporary stayed (cut, or a busy server
    // refused the rest).
    bool keptTemporary = false;
};

// Fetches `url` for `path` into a hidden temporary file beside it (see
// temporaryPathFor), its write-back to the storage started. Returns the
// temporary, still open and not yet flushed (TemporaryFile::flush), once it
// holds the whole body of a 200 answer; it is removed unless the caller
// keeps it. Every failure is a level-1 report that names `path` (a failed
// write with the system's reason) and leaves no temporary behind.
//
// With `noRoom`, a body that would not fit is no failure: one larger than
// `room` bytes (-1: any size) stops before its first byte is written when
// its Content-Length says so, or before the byte beyond `room` otherwise,
// and a storage found full (ENOSPC, EDQUOT) stops it there. Then nothing is
// reported or left behind, *noRoom tells what it needs, and the temporary
// returned has an empty path.
//
// With `fault`, a failure sets it (TransferFault) just before its report;
// a transfer that succeeds leaves it alone.
//
// With `missing`, a 404 answer is no failure either: nothing is reported or
// left behind, *missing is set, and the temporary returned has an empty path.
//
// With `resumption`, the bytes kept there may be gone on from (see
// Resumption); `room` then bounds the rest. The body of an answer other than
// the book's (an error page) never reaches the temporary.
TemporaryFile curlFetchFile(const char *url, const char *path, int64_t room = -1, NoRoom *noRoom = nullptr,
                            TransferFault *fault = nullptr, bool *missing = nullptr, Resumption *resumption = nullptr);

// "<folder>/.<name>.part" for "<folder>/<name>", the name shortened (never
// inside a UTF-8 sequence) so that it still fits a 255-byte component.
std::string temporaryPathFor(const std::string &path);

// The transfer outcome rule: level 1 unless `result` is CURLE_OK and the
// status is 200 (a stall as "Operation too slow. Less than 1 bytes/sec
// transferred the last <stalltimeout> seconds"); *fault (when given) is set to its judgement just before
// that report, and left alone otherwise.
void judgeTransfer(CURLcode result, const char *url, TransferFault *fault = nullptr);

// The Date header of the latest answer of the session (the server's own
// clock), in seconds since the epoch; -1 when it had none that parses.
time_t lastAnswerDate();

// The Calibre-Instance-Id header of the latest answer of the session (the
// installation's UUID); "" when it had none.
std::string lastAnswerInstance();

// Seconds until `retryAfter` (a Retry-After value: seconds, or an HTTP date
// taken against `date`, the answer's own Date, or the reader's clock when
// -1), at most maxRequestedPause; -1 when it is neither.
inline constexpr int32_t maxRequestedPause = 3600;
int32_t retryAfterSeconds(const char *retryAfter, time_t date);

// The longest pause that a 429 or 503 answer's Retry-After asked for since
// the last call (judgeTransfer notes it), 0 when none; forgotten by the call.
int32_t takeRequestedPause();

// The HTTP session against the loopback fixture server: the outcome rule,
// downloads into a temporary beside the book that never leave a partial
// file, and where credentials may go.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "curl.h"
#include "error.h"
#include "fixture_server.h"
#include "session_support.h"
#include "support.h"

using namespace testsupport;

namespace {

class CurlTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        books_ = dir_.file("books");
        std::filesystem::create_directory(books_);
    }

    // The defaults carry the authentication demanded for routes that name none of their own; a
    // route can also set it itself.
    void serve(const std::vector<FixtureRoute> &routes, const FixtureAuth &defaults = {})
    {
        server_->serve(routes, defaults);
    }
    // Builds the path only. Nothing exists there until a test or a download writes it.
    std::string book(const std::string &name = "Title.epub") const { return books_ + "/" + name; }

    // A transfer as the books code runs it: the body in a temporary beside
    // `path`, held open for the batch, removed when dropped unless kept. The
    // bytes it held.
    std::string fetch(const std::string &url, const std::string &path)
    {
        std::string body;
        {
            TemporaryFile fetched = curlFetchFile(url.c_str(), path.c_str());
            EXPECT_EQ(temporaryPathFor(path), fetched.path());
            EXPECT_GE(fetched.fd(), 0) << "held open for the batch";
            body = readFile(fetched.path());
        }
        EXPECT_FALSE(exists(temporaryPathFor(path))) << "dropped, it is removed";
        return body;
    }

    std::string books_;
};

TEST_F(CurlTest, A200AnswerFillsATemporaryBesideTheBookAndNothingElse)
{
    serve({{.target = "/get/epub/1", .body = "PK\x03\x04 the whole book"}});
    {
        TemporaryFile fetched = curlFetchFile(server_->url("/get/epub/1").c_str(), book().c_str());
        EXPECT_EQ("PK\x03\x04 the whole book", readFile(fetched.path()));
        EXPECT_EQ(std::vector<std::string>{".Title.epub.part"}, folderNames(books_)) << "the book's name untouched";
        // What the batch does with it.
        EXPECT_TRUE(fetched.flush());
        EXPECT_EQ(-1, fetched.fd());
        EXPECT_EQ("PK\x03\x04 the whole book", readFile(fetched.path()));
    }
    EXPECT_TRUE(folderNames(books_).empty()) << "a temporary not kept is removed";
}

TEST_F(CurlTest, AnEmptyBodyLeavesAnEmptyFile)
{
    serve({{.target = "/empty", .body = ""}});
    EXPECT_EQ("", fetch(server_->url("/empty"), book()));
}

TEST_F(CurlTest, ABookLargerThanOneBlockArrivesWhole)
{
    std::string content;
    for (int i = 0; content.size() < 3 * 1024 * 1024; ++i)
        content += std::to_string(i) + '\n';
    writeFile(served_ + "/big.bin", content);
    serve({{.target = "/big", .bodyFile = "big.bin"}});
    EXPECT_EQ(content, fetch(server_->url("/big"), book()));
}

TEST_F(CurlTest, AFailedWriteNamesTheBookAndTheSystemsReason)
{
    // A file-size limit stands for a full storage: the write fails part way.
    writeFile(served_ + "/big.bin", std::string(256 * 1024, 'x'));
    serve({{.target = "/big", .bodyFile = "big.bin"}});
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = {64 * 1024, saved.rlim_max};
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message = abandonMessage([&] { curlFetchFile(server_->url("/big").c_str(), book().c_str()); });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ("Error writing " + book() + ": File too large", message);
    EXPECT_TRUE(folderNames(books_).empty()) << "no partial book, no temporary";
}

TEST_F(CurlTest, ABodyIsHeldToTheRoomItIsGiven)
{
    const std::string body(200 * 1024, 'b');
    writeFile(served_ + "/book.bin", body);
    struct Case {
        const char *name;
        FixtureRoute route;
        int64_t room;
        bool met;
        bool exact;  // when met: the whole size is known
    };
    const Case cases[] = {
        {"its Content-Length is too large", {.target = "/sized", .bodyFile = "book.bin"}, 100 * 1024, true, true},
        {"no Content-Length, more than the room",
         {.target = "/unsized", .bodyFile = "book.bin", .contentLength = false}, 100 * 1024, true, false},
        {"exactly the room", {.target = "/sized", .bodyFile = "book.bin"}, 200 * 1024, false, false},
        {"no Content-Length, within the room",
         {.target = "/unsized", .bodyFile = "book.bin", .contentLength = false}, 200 * 1024, false, false},
        {"no limit", {.target = "/sized", .bodyFile = "book.bin"}, -1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serve({c.route});
        NoRoom noRoom;
        TemporaryFile fetched = curlFetchFile(server_->url(c.route.target).c_str(), book().c_str(), c.room, &noRoom);
        EXPECT_EQ(noRoom.met, c.met);
        if (c.met) {
            EXPECT_EQ(noRoom.exact, c.exact);
            if (c.exact)
                EXPECT_EQ(noRoom.needed, static_cast<int64_t>(body.size()));
            else
                EXPECT_GT(noRoom.needed, c.room);
            EXPECT_TRUE(fetched.path().empty());
            EXPECT_TRUE(folderNames(books_).empty()) << "no temporary left";
        } else {
            EXPECT_EQ(readFile(fetched.path()), body);
        }
    }
    // Only a book's own answer is held to the room: an error page is what it is.
    serve({{.target = "/missing", .status = 404, .bodyFile = "book.bin"}});
    NoRoom noRoom;
    std::string message =
        abandonMessage([&] { curlFetchFile(server_->url("/missing").c_str(), book().c_str(), 10, &noRoom); });
    EXPECT_FALSE(noRoom.met);
    EXPECT_NE(message.find("HTTP status 404"), std::string::npos) << message;
}

TEST_F(CurlTest, TheRestOfACutBookNeedsRoomForItselfOnly)
{
    std::string body(3000, 'b');
    writeFile(served_ + "/book.bin", body);
    serve({{.target = "/book", .bodyFile = "book.bin", .etag = "\"v1\""}});
    struct Case {
        const char *name;
        uint64_t kept;
        bool met;
    };
    for (const Case &c : {Case{"the rest fits", 2000, false}, Case{"the whole book does not", 0, true}}) {
        SCOPED_TRACE(c.name);
        writeFile(temporaryPathFor(book()), body.substr(0, c.kept));
        Resumption resumption;
        resumption.kept = c.kept;
        resumption.etag = "\"v1\"";
        NoRoom noRoom;
        TemporaryFile fetched = curlFetchFile(server_->url("/book").c_str(), book().c_str(), 1500, &noRoom, nullptr,
                                              nullptr, &resumption);
        EXPECT_EQ(noRoom.met, c.met);
        if (c.met)
            EXPECT_EQ(noRoom.needed, 3000);
        else
            EXPECT_EQ(readFile(fetched.path()), body);
    }
}

TEST_F(CurlTest, EveryStatusButTwoHundredFailsAndLeavesTheDestinationAlone)
{
    struct Case {
        FixtureRoute route;
        const char *status;
    };
    const std::vector<Case> cases = {
        {{.target = "/missing", .status = 404, .body = "<html><body>Not here</body></html>"}, "404"},
        {{.target = "/moved", .status = 301, .location = "/elsewhere"}, "301"},
        {{.target = "/found", .status = 302, .location = "/elsewhere"}, "302"},
        {{.target = "/nothing", .status = 204}, "204"},
        {{.target = "/partial", .status = 206, .body = "part"}, "206"},
        {{.target = "/broken", .status = 500, .body = "oops"}, "500"},
    };
    std::vector<FixtureRoute> routes = {{.target = "/elsewhere", .body = "redirected"}};
    for (const Case &c : cases)
        routes.push_back(c.route);
    serve(routes);

    writeFile(book(), "the previous content");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route.target);
        std::string url = server_->url(c.route.target);
        EXPECT_EQ("Error getting '" + url + "': Server returned HTTP status " + c.status,
                  abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); }));
        EXPECT_EQ("the previous content", readFile(book()));
        EXPECT_EQ(std::vector<std::string>{"Title.epub"}, folderNames(books_));
    }
    // Redirects are reported, never followed.
    for (const FixtureRequest &r : server_->requests())
        EXPECT_NE("/elsewhere", r.target);
}

TEST_F(CurlTest, ABusyServerIsHeardAndSaysHowLongToWait)
{
    // The server's clock is a day behind the reader's: an HTTP date counts
    // against the answer's own Date.
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const time_t dateSeconds = 784111777;
    struct Case {
        FixtureRoute route;
        TransferFault fault;
        int32_t pause;
    };
    const std::vector<Case> cases = {
        {{.target = "/seconds", .status = 429, .headers = {{"Retry-After", "120"}}}, TransferFault::busy, 120},
        {{.target = "/no-retry-after", .status = 429}, TransferFault::busy, 0},
        {{.target = "/date", .status = 503, .headers = {{"Date", date}, {"Retry-After", "Sun, 06 Nov 1994 08:50:07 GMT"}}},
         TransferFault::busy, 30},
        {{.target = "/past", .status = 503, .headers = {{"Date", date}, {"Retry-After", "Sun, 06 Nov 1994 08:00:00 GMT"}}},
         TransferFault::busy, 0},
        {{.target = "/beyond-an-hour", .status = 429, .headers = {{"retry-after", "86400"}}}, TransferFault::busy,
         maxRequestedPause},
        // A 503 that names no time is that one answer's fault; a Retry-After
        // on another status asks for nothing.
        {{.target = "/unavailable", .status = 503}, TransferFault::book, 0},
        {{.target = "/garbled", .status = 503, .headers = {{"Retry-After", "soon"}}}, TransferFault::book, 0},
        {{.target = "/other", .status = 500, .headers = {{"Retry-After", "60"}}}, TransferFault::book, 0},
    };
    std::vector<FixtureRoute> routes;
    for (const Case &c : cases)
        routes.push_back(c.route);
    serve(routes);
    takeRequestedPause();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route.target);
        std::string url = server_->url(c.route.target);
        TransferFault fault = TransferFault::cycle;
        EXPECT_EQ("Error getting '" + url + "': Server returned HTTP status " + std::to_string(c.route.status),
                  abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str(), -1, nullptr, &fault); }));
        EXPECT_EQ(c.fault, fault);
        EXPECT_EQ(c.pause, takeRequestedPause());
        EXPECT_EQ(0, takeRequestedPause()) << "forgotten once taken";
    }
    // The longest of a cycle's answers counts.
    for (const char *target : {"/seconds", "/date", "/no-retry-after"})
        abandonMessage([&] { curlFetchFile(server_->url(target).c_str(), book().c_str()); });
    EXPECT_EQ(120, takeRequestedPause());
    abandonMessage([&] { curlFetchFile(server_->url("/date").c_str(), book().c_str()); });
    EXPECT_EQ(dateSeconds, lastAnswerDate());
}

TEST(RetryAfter, SecondsOrAnHttpDate)
{
    const time_t date = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char *value;
        time_t date;
        int32_t seconds;
    };
    const std::vector<Case> cases = {
        {"0", date, 0},
        {"3599", date, 3599},
        {"3601", date, maxRequestedPause},
        {"99999999999999999999999", date, maxRequestedPause},
        {"Sun, 06 Nov 1994 08:59:37 GMT", date, 600},
        {"Sunday, 06-Nov-94 08:59:37 GMT", date, 600},
        {"Sun Nov  6 08:59:37 1994", date, 600},
        {"Sun, 06 Nov 1994 08:49:36 GMT", date, 0},
        {"Mon, 07 Nov 1994 08:49:37 GMT", date, maxRequestedPause},
        {"-5", date, -1},
        {"1.5", date, -1},
        {"", date, -1},
        {"whenever", date, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.seconds, retryAfterSeconds(c.value, c.date));
    }
    EXPECT_EQ(-1, retryAfterSeconds(nullptr, date));
    // Without the answer's Date, against the reader's clock.
    char soon[64];
    time_t inAMinute = time(nullptr) + 60;
    strftime(soon, sizeof soon, "%a, %d %b %Y %H:%M:%S GMT", gmtime(&inAMinute));
    int32_t seconds = retryAfterSeconds(soon, -1);
    EXPECT_GE(seconds, 58);
    EXPECT_LE(seconds, 60);
}

TEST_F(CurlTest, AnErrorPageDoesNotBecomeABook)
{
    std::string url = server_->url("/unknown");
    EXPECT_EQ("Error getting '" + url + "': Server returned HTTP status 404",
              abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); }));
    EXPECT_FALSE(exists(book()));
    EXPECT_TRUE(folderNames(books_).empty());
}

TEST_F(CurlTest, ABodyCutOffLeavesNoFile)
{
    serve({{.target = "/cut", .body = "0123456789", .cutAfter = 4}});
    EXPECT_EQ("transfer closed with 6 bytes remaining to read",
              abandonMessage([&] { curlFetchFile(server_->url("/cut").c_str(), book().c_str()); }));
    EXPECT_TRUE(folderNames(books_).empty());
}

TEST_F(CurlTest, TheTimeoutBoundsASlowDownload)
{
    endCurlSession();
    config.timeout = 1;
    beginCurlSession();
    serve({{.target = "/slow", .body = std::string(200, 'x'), .dripBytes = 1, .dripInterval = 0.05}});
    std::string message = abandonMessage([&] { curlFetchFile(server_->url("/slow").c_str(), book().c_str()); });
    EXPECT_EQ(0u, message.find("Operation timed out after ")) << message;
    EXPECT_TRUE(folderNames(books_).empty());
}

// The total limit ends a book too large for the link, which the next book
// need not meet; a stall (or a server gone silent) would meet it too.
TEST_F(CurlTest, OnlyTheTotalLimitIsTheTransfersOwnFault)
{
    struct Case {
        const char *name;
        long timeout;
        long stall;
        TransferFault fault;
    };
    const std::vector<Case> cases = {
        {"TotalLimit", 1, 60, TransferFault::book},
        {"StallBeforeTheLimit", 30, 1, TransferFault::cycle},
    };
    serve({{.target = "/drips", .body = std::string(4000, 'x'), .dripBytes = 1000, .dripInterval = 60}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        endCurlSession();
        config.timeout = c.timeout;
        config.stalltimeout = c.stall;
        beginCurlSession();
        TransferFault fault = TransferFault::busy;
        abandonMessage([&] { curlFetchFile(server_->url("/drips").c_str(), book().c_str(), -1, nullptr, &fault); });
        EXPECT_EQ(c.fault, fault);
    }
    config.stalltimeout = 60;
}

TEST_F(CurlTest, AStalledTransferEndsWithoutATimeLimit)
{
    // Wi-Fi gone in the middle of a book, and a server that never answers.
    endCurlSession();
    config.timeout = 0;
    config.stalltimeout = 1;
    beginCurlSession();
    serve({{.target = "/stops", .body = std::string(4000, 'x'), .dripBytes = 1000, .dripInterval = 60},
           {.target = "/silent", .body = "never sent", .delay = 60}});
    for (const char *target : {"/stops", "/silent"}) {
        SCOPED_TRACE(target);
        // Without the stall limit both would end only after the server's minute.
        std::string message = abandonMessage([&] { curlFetchFile(server_->url(target).c_str(), book().c_str()); });
        EXPECT_EQ(0u, message.find("Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"))
            << message;
        EXPECT_TRUE(folderNames(books_).empty());
    }
    config.stalltimeout = 60;
}

// The setting is the silence that ends a transfer, to within a second (the
// upper bound has room for a loaded machine), however long the transfer ran.
TEST_F(CurlTest, AStallEndsTheTransferStallTimeoutAfterTheLastByte)
{
    struct Case {
        const char *target;
        long stall;
    };
    const std::vector<Case> cases = {{"/stops", 2}, {"/stops", 4}, {"/silent", 2}};
    serve({{.target = "/stops", .body = std::string(4000, 'x'), .dripBytes = 1000, .dripInterval = 60},
           {.target = "/silent", .body = "never sent", .delay = 60}});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.stall));
        endCurlSession();
        config.timeout = 0;
        config.stalltimeout = c.stall;
        beginCurlSession();
        auto started = std::chrono::steady_clock::now();
        std::string message = abandonMessage([&] { curlFetchFile(server_->url(c.target).c_str(), book().c_str()); });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ("Operation too slow. Less than 1 bytes/sec transferred the last " + std::to_string(c.stall) +
                      " seconds",
                  message);
        EXPECT_GE(seconds, c.stall);
        EXPECT_LE(seconds, c.stall + 1.5);
    }
    config.stalltimeout = 60;
}

TEST_F(CurlTest, ASlowButSteadyBodyOutlastsTheStallTimeout)
{
    endCurlSession();
    config.timeout = 0;
    config.stalltimeout = 1;
    beginCurlSession();
    // A byte every half second, for three seconds.
    serve({{.target = "/steady", .body = "steady", .dripBytes = 1, .dripInterval = 0.5}});
    EXPECT_EQ("steady", fetch(server_->url("/steady"), book()));
    config.stalltimeout = 60;
}

TEST_F(CurlTest, NoTimeoutLetsASlowDownloadFinish)
{
    endCurlSession();
    config.timeout = 0;
    beginCurlSession();
    serve({{.target = "/slow", .body = "slowly", .dripBytes = 1, .dripInterval = 0.05}});
    EXPECT_EQ("slowly", fetch(server_->url("/slow"), book()));
}

TEST_F(CurlTest, ADestinationThatCannotBeOpenedIsReportedBeforeAnyRequest)
{
    serve({{.target = "/book", .body = "content"}});
    std::string path = books_ + "/no such folder/Title.epub";
    EXPECT_EQ("Error opening " + path + " for writing: No such file or directory",
              abandonMessage([&] { curlFetchFile(server_->url("/book").c_str(), path.c_str()); }));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CurlTest, OnlyHttpAndHttpsAreFetched)
{
    std::string secret = dir_.file("secret.txt");
    writeFile(secret, "private");
    for (std::string url : {"file://" + secret, std::string("ftp://127.0.0.1/book"), std::string("dict://127.0.0.1/x")}) {
        SCOPED_TRACE(url);
        std::string message = abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); });
        EXPECT_NE(std::string::npos, message.find("not supported or disabled")) << message;
        EXPECT_TRUE(folderNames(books_).empty());
    }
}

TEST_F(CurlTest, WithoutCredentialsAProtectedServerAnswers401)
{
    serve({{.target = "/book", .body = "content", .auth = "basic", .user = "reader", .password = "secret"}});
    std::string url = server_->url("/book");
    EXPECT_EQ("Error getting '" + url + "': Server returned HTTP status 401",
              abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); }));
    EXPECT_TRUE(folderNames(books_).empty());
}

TEST_F(CurlTest, BasicAndDigestAuthenticationWithTheConfiguredCredentials)
{
    signIn("reader", "secret");
    for (const char *kind : {"basic", "digest"}) {
        SCOPED_TRACE(kind);
        server_->clearRequests();
        serve({{.target = "/book", .body = kind}}, {kind, "reader", "secret"});
        EXPECT_EQ(kind, fetch(server_->url("/book"), book()));
        // The first request asks without credentials, the answer to the challenge carries them.
        std::vector<FixtureRequest> requests = server_->requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ("401", requests[0].status);
        EXPECT_EQ(kind == std::string("basic") ? "Basic" : "Digest", requests[1].auth);
        EXPECT_EQ("200", requests[1].status);
    }
}

TEST_F(CurlTest, AWrongPasswordIsA401)
{
    signIn("reader", "wrong");
    serve({{.target = "/book", .body = "content"}}, {"digest", "reader", "secret"});
    std::string url = server_->url("/book");
    EXPECT_EQ("Error getting '" + url + "': Server returned HTTP status 401",
              abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); }));
}

TEST_F(CurlTest, CredentialsGoOnlyToTheConfiguredServer)
{
    TempDir otherDir;
    FixtureServer other(otherDir.path().string(), {{.target = "/book", .body = "content"}},
                        {"basic", "reader", "secret"});
    ASSERT_TRUE(other.started());
    serve({{.target = "/book", .body = "mine"}}, {"basic", "reader", "secret"});
    signIn("reader", "secret");

    // Another port on the same address, and the same port under another host name.
    std::string otherPort = other.url("/book");
    std::string otherHost = "http://localhost:" + std::to_string(server_->port()) + "/book";
    for (const std::string &url : {otherPort, otherHost}) {
        SCOPED_TRACE(url);
        EXPECT_EQ("Error getting '" + url + "': Server returned HTTP status 401",
                  abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); }));
    }
    for (const FixtureRequest &r : other.requests())
        EXPECT_EQ("-", r.auth);
    for (const FixtureRequest &r : server_->requests())
        EXPECT_EQ("-", r.auth);

    // The configured origin, after those, still gets them.
    EXPECT_EQ("mine", fetch(server_->url("/book"), book()));
    EXPECT_EQ("Basic", server_->requests().back().auth);
}

// The server's certificate is self-signed: libcurl refuses it with its own
// words unless the settings name that very certificate as the CA file.
TEST_F(CurlTest, ASelfSignedServerIsTrustedOnlyThroughTheConfiguredCAFile)
{
    const std::string tls = std::string(TOMEWICK_TEST_SOURCE_DIR) + "/data/tls/";
    TempDir secureDir;
    FixtureServer secure(secureDir.path().string(), {{.target = "/book", .body = "over TLS"}}, {},
                         {tls + "server.crt", tls + "server.key"});
    ASSERT_TRUE(secure.started());
    const std::string url = secure.url("/book");
    const std::string refused = "SSL certificate problem: self-signed certificate";
    const std::string missing = tls + "missing.crt";
    // The default store either lacks the server or, in a cross build run off
    // the reader, is not there at all: refused either way.
    const std::string defaultStore = "(default store)";
    auto refusedBy = [&](const std::string &expected, const std::string &message) {
        if (expected != defaultStore)
            return message.find(expected) == 0;
        return message.find(refused) == 0 || message.find("error setting certificate") == 0;
    };

    struct Case {
        const char *name;
        std::string cafile;  // "-": not set
        std::string failure;  // empty: the book arrives
    };
    for (const Case &c : {
             Case{"not set: the default store", "-", defaultStore},
             Case{"empty: the default store", "", defaultStore},
             Case{"another certificate", tls + "other.crt", refused},
             Case{"the server's certificate", tls + "server.crt", ""},
             Case{"a file that is not there", missing, "error setting certificate file: " + missing},
         }) {
        SCOPED_TRACE(c.name);
        secure.clearRequests();
        endCurlSession();
        config.cafile = c.cafile == "-" ? nullptr : c.cafile.c_str();
        beginCurlSession();
        if (c.failure.empty()) {
            EXPECT_EQ("over TLS", fetch(url, book()));
            EXPECT_EQ(1u, secure.requests().size());
        } else {
            std::string message = abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); });
            EXPECT_TRUE(refusedBy(c.failure, message)) << message;
            EXPECT_TRUE(folderNames(books_).empty());
            EXPECT_TRUE(secure.requests().empty());
        }
    }
    endCurlSession();
    config.cafile = nullptr;
}

TEST(SameOrigin, ComparesSchemeHostAndPortWithDefaultPorts)
{
    struct Case {
        const char *a;
        const char *b;
        bool same;
    };
    const Case cases[] = {
        {"http://calibre.lan/opds", "http://calibre.lan:80/get/epub/1", true},
        {"https://calibre.lan/", "https://calibre.lan:443/x", true},
        {"HTTP://Calibre.LAN:8080/", "http://calibre.lan:8080/opds", true},
        {"http://calibre.lan:8080/", "http://calibre.lan:8081/", false},
        {"http://calibre.lan/", "https://calibre.lan/", false},
        {"http://calibre.lan/", "http://calibre.lan.evil.example/", false},
        {"http://[::1]:8080/", "http://[::1]:8080/opds", true},
        {"http://calibre.lan/", "not a url", false},
        {"http://calibre.lan/", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + (c.b ? c.b : "null"));
        EXPECT_EQ(c.same, sameOrigin(c.a, c.b));
        // Swapping the arguments checks that the comparison is symmetric, and puts the null and
        // the malformed address in first place too.
        EXPECT_EQ(c.same, sameOrigin(c.b, c.a));
    }
}

TEST(ResolveURL, AsRFC3986LaysDown)
{
    struct Case {
        const char *reference;
        const char *resolved;  // null: no URL
    };
    // RFC 3986 5.4's examples against its base, where the fragment stays
    // behind (it is never sent), the empty path of "//g" is written "/" and
    // an unknown scheme resolves to nothing; then what catalogues send.
    const char *base = "http://a/b/c/d;p?q";
    const Case cases[] = {
        {"g:h", nullptr},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/../x", "http://a/b/c/g"},
        {"a/../b", "http://a/b/c/b"},
        {"a/../a/../a/../b", "http://a/b/c/b"},
        {"https://other.example/get/epub/1", "https://other.example/get/epub/1"},
        {"//other.example:8080/x?offset=30", "http://other.example:8080/x?offset=30"},
        {"HTTP://Other.Example/x", "http://Other.Example/x"},
        // Bytes not allowed as they stand: percent-encoded, escapes kept.
        {"/opds?library_id=B\u00FCcher", "http://a/opds?library_id=B%C3%BCcher"},
        {"/get/epub/1/no such book", "http://a/get/epub/1/no%20such%20book"},
        {"/x?q=a b&c=\"<{|}>\"", "http://a/x?q=a%20b&c=%22%3C%7B%7C%7D%3E%22"},
        {"/100%/%41%2f%zz%", "http://a/100%25/%41%2f%25zz%25"},
        {"/line\nfeed\x7F", "http://a/line%0Afeed%7F"},
        // A backslash is no slash here: it cannot reach another host.
        {"\\\\other.example\\x", "http://a/b/c/%5C%5Cother.example%5Cx"},
        {" //other.example/x", "http://a/b/c/%20//other.example/x"},
        {"mailto:books@example.org", nullptr},
        {"http:g", nullptr},
        {"http://bad host/x", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reference);
        CText resolved = resolveURL(base, c.reference);
        if (c.resolved == nullptr)
            EXPECT_EQ(nullptr, resolved.get()) << resolved.get();
        else
            EXPECT_STREQ(c.resolved, resolved.get());
    }
    EXPECT_EQ(nullptr, resolveURL(base, nullptr));
    EXPECT_EQ(nullptr, resolveURL(nullptr, "/opds"));
    EXPECT_EQ(nullptr, resolveURL("not a url", "/opds"));
    // The base's fragment goes too.
    EXPECT_STREQ("http://a/b/c/d;p?q", CText(resolveURL("http://a/b/c/d;p?q#f", "")).get());
}

// The credentials follow the origin of the resolved text, as the transfer
// parses it again.
TEST(ResolveURL, OnlyAnAbsoluteLinkLeavesTheConfiguredServer)
{
    const char *base = "http://calibre.lan:8080/calibre/opds";
    const std::pair<const char *, bool> cases[] = {
        {"a/../b", true},
        {"../../../../../x", true},
        {"?offset=30", true},
        {"/..//evil.example/x", true},
        {"\\\\evil.example\\x", true},
        {"%2F%2Fevil.example/x", true},
        {" //evil.example/x", true},
        {"@evil.example/x", true},
        {"http://calibre.lan:8080/get/epub/1", true},
        {"//calibre.lan:8080/get/epub/1", true},
        {"//evil.example/x", false},
        {"https://calibre.lan:8080/x", false},
        {"http://calibre.lan:8080@evil.example/x", false},
    };
    for (const auto &[reference, same] : cases) {
        SCOPED_TRACE(reference);
        CText resolved = resolveURL(base, reference);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(same, sameOrigin(resolved.get(), base)) << resolved.get();
    }
}

TEST(ServerURL, OneFormWithAHostOrNone)
{
    struct Case {
        const char *url;
        const char *settled;  // null: refused
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"https://books.example.org/calibre/", "https://books.example.org/calibre/"},
        {"http://127.0.0.1:8080//calibre", "http://127.0.0.1:8080/calibre"},
        {"http://127.0.0.1:8080///calibre//opds/", "http://127.0.0.1:8080/calibre/opds/"},
        {"http://127.0.0.1:8080/?library_id=B\u00FCcher", "http://127.0.0.1:8080/?library_id=B%C3%BCcher"},
        {"http://h:8080/my library/?library_id=My Books", "http://h:8080/my%20library/?library_id=My%20Books"},
        {"http://h:8080/calibre#top", "http://h:8080/calibre"},
        {"http://h:8080/?a=x//y", "http://h:8080/?a=x//y"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://user:pw@h/", "http://user:pw@h/"},
        // No host, or one only libcurl would see.
        {"http:/127.0.0.1:8080", nullptr},
        {"http:///127.0.0.1:8080", nullptr},
        {"http://", nullptr},
        {"http://:8080/", nullptr},
        {"http://?x", nullptr},
        {"127.0.0.1:8080", nullptr},
        {"calibre.lan", nullptr},
        {"//calibre.lan/", nullptr},
        {"http://h:99999/", nullptr},
        {"http://bad host/", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        CText settled = serverURL(c.url);
        if (c.settled == nullptr)
            EXPECT_EQ(nullptr, settled.get()) << settled.get();
        else
            EXPECT_STREQ(c.settled, settled.get());
    }
    EXPECT_EQ(nullptr, serverURL(nullptr));
}

TEST_F(CurlTest, TheErrorBufferTextWinsOverTheResultCodesText)
{
    // No transfer runs here: the buffer is filled by hand and judgeTransfer() is called directly.
    // Once the buffer is emptied, the same result code falls back to the text of
    // curl_easy_strerror().
    strcpy(curlerrbuf, "the library's own words");
    EXPECT_EQ("the library's own words",
              abandonMessage([] { judgeTransfer(CURLE_COULDNT_CONNECT, "http://x/"); }));
    curlerrbuf[0] = '\0';
    EXPECT_EQ(curl_easy_strerror(CURLE_COULDNT_CONNECT),
              abandonMessage([] { judgeTransfer(CURLE_COULDNT_CONNECT, "http://x/"); }));
}

TEST_F(CurlTest, ATransferWithoutAnyStatusPrintsThreeZeros)
{
    // CURLE_OK alone doesn't count as success. Without a response libcurl reports the status as 0,
    // which is printed with three digits.
    EXPECT_EQ("Error getting 'http://x/': Server returned HTTP status 000",
              abandonMessage([] { judgeTransfer(CURLE_OK, "http://x/"); }));
}

TEST_F(CurlTest, ARefusedConnectionIsReportedWithTheLibrarysText)
{
    // A port that was just free: nothing listens there.
    TempDir otherDir;
    int port;
    {
        FixtureServer gone(otherDir.path().string());
        ASSERT_TRUE(gone.started());
        port = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/book";
    std::string message = abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); });
    EXPECT_NE(std::string::npos, message.find("Failed to connect to 127.0.0.1 port")) << message;
    EXPECT_TRUE(folderNames(books_).empty());
}

TEST_F(CurlTest, AMissingInterfaceFailsTheTransferWithoutTryingItAsAHost)
{
    endCurlSession();
    config.device = "nosuchif0";
    beginCurlSession();
    serve({{.target = "/book", .body = "content"}});
    std::string message = abandonMessage([&] { curlFetchFile(server_->url("/book").c_str(), book().c_str()); });
    EXPECT_EQ(std::string::npos, message.find("Error getting")) << message;
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CurlTest, ANewSessionStartsWithAnEmptyErrorBuffer)
{
    std::string url = "file:///etc/hostname";
    abandonMessage([&] { curlFetchFile(url.c_str(), book().c_str()); });
    ASSERT_NE('\0', curlerrbuf[0]);
    endCurlSession();
    EXPECT_EQ(nullptr, curl);
    beginCurlSession();
    EXPECT_EQ('\0', curlerrbuf[0]);
}

TEST(TemporaryPath, IsAHiddenNameInTheSameFolderThatFitsAComponent)
{
    EXPECT_EQ("/books/Author/.Title.epub.part", temporaryPathFor("/books/Author/Title.epub"));
    // A bare name has no folder part, and the result must not gain a slash.
    EXPECT_EQ(".Title.epub.part", temporaryPathFor("Title.epub"));

    // A file name may usually hold 255 bytes. The dot and ".part" take 6, leaving 249 for the
    // title, so a name of 250 loses one byte: 1 + 249 + 5 = 255.
    std::string longName(250, 'a');
    EXPECT_EQ("/b/." + std::string(249, 'a') + ".part", temporaryPathFor("/b/" + longName));

    // "é" is two bytes; a cut inside it backs up to the sequence's start.
    std::string accented = std::string(248, 'a') + "\xc3\xa9" + "bcd";
    // The name has 248 + 2 + 3 = 253 bytes, and a cut at 249 would keep \xc3 without \xa9.
    // Dropping both leaves 248, for a component of 254 bytes. "bcd" is a literal of its own
    // because its letters are hex digits and would otherwise extend the \xa9 escape.
    EXPECT_EQ("/b/." + std::string(248, 'a') + ".part", temporaryPathFor("/b/" + accented));
}

// The owner's toast is chosen from the category a failed transfer carries.
TEST_F(CurlTest, AFailedTransferCarriesItsCategory)
{
    endCurlSession();
    config.timeout = 1;
    beginCurlSession();
    serve({{.target = "/book", .body = "content", .auth = "basic", .user = "reader", .password = "secret"},
           {.target = "/slow", .body = std::string(200, 'x'), .dripBytes = 1, .dripInterval = 0.05}});
    TempDir otherDir;
    int port;
    {
        FixtureServer gone(otherDir.path().string());
        ASSERT_TRUE(gone.started());
        port = gone.port();
    }
    const struct {
        std::string url;
        Failure kind;
    } cases[] = {
        {server_->url("/book"), Failure::loginRefused},
        {server_->url("/unknown"), Failure::other},
        {"http://127.0.0.1:" + std::to_string(port) + "/book", Failure::serverUnreachable},
        // Timed out after the request was sent: the server was reached.
        {server_->url("/slow"), Failure::other},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        abandonMessage([&] { curlFetchFile(c.url.c_str(), book().c_str()); });
        EXPECT_EQ(lastFailureKind(), c.kind);
    }
}

}  // namespace

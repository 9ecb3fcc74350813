// Downloads from a loopback server of the bench's own: many books of one
// author and title (each a numbered copy, compared with the copies before
// it), and many books whose own transfer fails (each kept for the next
// cycle). Files go to $TMPDIR, or /dev/shm where it exists. The log lines
// go to the standard error as the daemon writes them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "config.h"
#include "curl.h"
#include "downloads.h"
#include "error.h"
#include "harvest.h"
#include "uuids.h"
#include "xml.h"

namespace fs = std::filesystem;

namespace {

// Every book's body has this size, its number at the start: the same size,
// other bytes, so that a comparison reads the files.
constexpr size_t bodySize = 4096;

// Answers GET /get/<n>/ok with a body of book n, GET /get/<n>/gone with
// 404; one connection at a time, kept alive.
int startServer()
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        perror("bench server");
        exit(1);
    }
    std::thread([listener] {
        for (;;) {
            int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            std::string request;
            char buffer[4096];
            for (;;) {
                size_t end = request.find("\r\n\r\n");
                if (end == std::string::npos) {
                    ssize_t got = read(connection, buffer, sizeof buffer);
                    if (got <= 0)
                        break;
                    request.append(buffer, static_cast<size_t>(got));
                    continue;
                }
                unsigned long n = 0;
                char kind[8] = "";
                sscanf(request.c_str(), "GET /get/%lu/%7[a-z]", &n, kind);
                request.erase(0, end + 4);
                std::string answer;
                if (strcmp(kind, "ok") == 0) {
                    std::string body(bodySize, 'x');
                    std::string number = std::to_string(n);
                    body.replace(0, number.size(), number);
                    answer = "HTTP/1.1 200 OK\r\nContent-Type: application/epub+zip\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
                } else {
                    answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                }
                if (write(connection, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                    break;
            }
            close(connection);
        }
    }).detach();
    return ntohs(address.sin_port);
}

std::string base;
std::string root;

// `count` books of author "Author" and title "Title", each its own UUID and link.
void makeBooks(BookList &list, int count, const char *kind)
{
    list.reset();
    list.books = static_cast<Book *>(calloc(static_cast<size_t>(count), sizeof(Book)));
    list.count = list.capacity = count;
    for (int i = 0; i < count; i++) {
        Book &book = list.books[i];
        book.title = xmlStrdup(asXml("Title"));
        book.author = xmlStrdup(asXml("Author"));
        char text[37];
        snprintf(text, sizeof text, "5eed0000-0000-4000-8000-%012d", i + 1);
        uuid_parse(text, book.uuid);
        book.linkCount = 1;
        book.links = static_cast<BookLink *>(calloc(1, sizeof(BookLink)));
        book.links[0].type = xmlStrdup(asXml("application/epub+zip"));
        std::string href = "/get/" + std::to_string(i + 1) + "/" + kind;
        book.links[0].href = xmlStrdup(asXml(href.c_str()));
    }
}

// A fresh books folder and known-book set.
void freshLibrary()
{
    fs::remove_all(root);
    fs::create_directories(root + "/books");
    freeUuidList(&uuidsOnDevice);
    clearFailedBooks();
}

// n books of one author and title into an empty folder: copies 1 to n.
void BM_SameNameCopies(benchmark::State &state)
{
    int count = static_cast<int>(state.range(0));
    BookList list;
    makeBooks(list, count, "ok");
    std::optional<DownloadCycle> cycle;
    for (auto _ : state) {
        state.PauseTiming();
        freshLibrary();
        cycle.emplace();
        state.ResumeTiming();
        int arrived = downloadBooks(*cycle, list.books, list.count);
        if (arrived != count)
            state.SkipWithError("not every copy arrived");
    }
}

// n books whose own transfer fails (404), each kept for the next cycle.
void BM_FailingAlone(benchmark::State &state)
{
    int count = static_cast<int>(state.range(0));
    BookList list;
    makeBooks(list, count, "gone");
    std::optional<DownloadCycle> cycle;
    for (auto _ : state) {
        state.PauseTiming();
        freshLibrary();
        cycle.emplace();
        state.ResumeTiming();
        int failures = 0;
        downloadBooks(*cycle, list.books, list.count, &failures);
        if (failures != count || failedBookCount() != count)
            state.SkipWithError("not every failure was kept");
    }
}

BENCHMARK(BM_SameNameCopies)->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FailingAlone)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const char *tmp = getenv("TMPDIR");
    std::string folder = tmp != nullptr ? tmp : fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    root = folder + "/bench_download." + std::to_string(getpid());
    fs::create_directories(root);
    static std::string books = root + "/books", records = root + "/downloaded";
    base = "http://127.0.0.1:" + std::to_string(startServer());
    initLibxml();
    curl_global_init(CURL_GLOBAL_ALL);
    config.url = base.c_str();
    calibreBaseURL = config.url;
    config.booksdir = books.c_str();
    config.downloadedbooksfile = records.c_str();
    config.timeout = 20;
    config.device = "lo";
    beginCurlSession();
    // The daemon's line per download goes nowhere; the figures to the
    // standard output as it was.
    int figures = dup(STDOUT_FILENO);
    if (figures < 0 || freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    std::ofstream out("/dev/fd/" + std::to_string(figures));
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    endCurlSession();
    fs::remove_all(root);
    return 0;
}

// A scripted loopback HTTP server for the tests: tests/fixture_server.py run
// as a child process. The route table and the request log live in a folder
// of the test's own; the table can be replaced between two requests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TOMEWICK_TEST_SOURCE_DIR
#error "TOMEWICK_TEST_SOURCE_DIR must name the tests' source folder"
#endif

namespace testsupport {

// One entry of the route table; see the top of tests/fixture_server.py.
struct FixtureRoute {
    std::string target{};  // path and query, matched exactly
    int status = 200;
    std::string body{};      // UTF-8 text; for binary bodies use bodyFile
    std::string bodyFile{};  // relative to the server's folder, or absolute
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string location{};  // Location header, for redirects
    std::string auth{};      // "basic", "digest", "none"; empty: the table's default
    std::string user{};
    std::string password{};
    int dripBytes = 0;  // > 0: send the body this many bytes at a time
    double dripInterval = 0.1;
    long cutAfter = -1;  // >= 0: close the connection after this many body bytes
    bool contentLength = true;
    double delay = 0;
    std::optional<std::string> raw{};  // bytes sent instead of an HTTP answer
    std::string etag{};                // sent as ETag; the route then honours Range and If-Range
};

// Credentials every route demands unless it names its own "auth".
struct FixtureAuth {
    std::string kind{};  // "basic" or "digest"; empty: none
    std::string user{};
    std::string password{};
};

// Certificate and key (PEM files) for an HTTPS server; empty: plain HTTP.
struct FixtureTls {
    std::string cert{};
    std::string key{};
};

// One line of the request log.
struct FixtureRequest {
    std::string method;
    std::string target;
    std::string auth;    // "Basic", "Digest" or "-"
    std::string status;  // "200", "401", ... or "raw"
    std::string host;
    std::string range;  // the Range header, or "-"
};

inline std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string fixtureRoutesJson(const std::vector<FixtureRoute> &routes, const FixtureAuth &defaults = {})
{
    std::ostringstream out;
    out << "{";
    if (!defaults.kind.empty())
        out << "\"auth\": " << jsonString(defaults.kind) << ", \"user\": " << jsonString(defaults.user)
            << ", \"password\": " << jsonString(defaults.password) << ", ";
    out << "\"routes\": {";
    const char *separator = "";
    for (const FixtureRoute &r : routes) {
        out << separator << "\n " << jsonString(r.target) << ": {\"status\": " << r.status;
        separator = ",";
        if (!r.bodyFile.empty())
            out << ", \"body_file\": " << jsonString(r.bodyFile);
        else
            out << ", \"body\": " << jsonString(r.body);
        if (!r.headers.empty()) {
            out << ", \"headers\": {";
            const char *comma = "";
            for (const auto &[name, value] : r.headers) {
                out << comma << jsonString(name) << ": " << jsonString(value);
                comma = ", ";
            }
            out << "}";
        }
        if (!r.location.empty())
            out << ", \"location\": " << jsonString(r.location);
        if (!r.auth.empty())
            out << ", \"auth\": " << jsonString(r.auth) << ", \"user\": " << jsonString(r.user)
                << ", \"password\": " << jsonString(r.password);
        if (r.dripBytes > 0)
            out << ", \"drip\": {\"bytes\": " << r.dripBytes << ", \"interval\": " << r.dripInterval << "}";
        if (r.cutAfter >= 0)
            out << ", \"cut_after\": " << r.cutAfter;
        if (!r.contentLength)
            out << ", \"content_length\": false";
        if (r.delay > 0)
            out << ", \"delay\": " << r.delay;
        if (r.raw)
            out << ", \"raw\": " << jsonString(*r.raw);
        if (!r.etag.empty())
            out << ", \"etag\": " << jsonString(r.etag);
        out << "}";
    }
    out << "\n}}\n";
    return out.str();
}

class FixtureServer {
public:
    // Starts the server with its table at folder/routes.json and its log at
    // folder/requests.log. When python3 cannot be started, started() is false.
    explicit FixtureServer(const std::string &folder, const std::vector<FixtureRoute> &routes = {},
                           const FixtureAuth &defaults = {}, const FixtureTls &tls = {})
        : routesPath_(folder + "/routes.json"), logPath_(folder + "/requests.log"), tls_(tls)
    {
        serve(routes, defaults);
        start();
    }
    ~FixtureServer() { stop(); }
    FixtureServer(const FixtureServer &) = delete;
    FixtureServer &operator=(const FixtureServer &) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &routesPath() const { return routesPath_; }
    const std::string &logPath() const { return logPath_; }

    // "http://127.0.0.1:PORT" (https with TLS) followed by target.
    std::string url(const std::string &target = "") const
    {
        return (tls_.cert.empty() ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port_) +
               target;
    }

    // Replaces the route table; the next request is answered from it.
    void serve(const std::vector<FixtureRoute> &routes, const FixtureAuth &defaults = {})
    {
        serveJson(fixtureRoutesJson(routes, defaults));
    }
    void serveJson(const std::string &json)
    {
        // Renamed into place, so the server never reads half a table.
        std::string temporary = routesPath_ + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << json;
        }
        std::rename(temporary.c_str(), routesPath_.c_str());
    }

    // The requests answered so far, in order of arrival.
    std::vector<FixtureRequest> requests() const
    {
        std::vector<FixtureRequest> out;
        std::ifstream in(logPath_);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::stringstream split(line);
            std::string field;
            while (std::getline(split, field, '\t'))
                fields.push_back(field);
            fields.resize(6);
            out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
        }
        return out;
    }
    // Just the targets of requests().
    std::vector<std::string> targets() const
    {
        std::vector<std::string> out;
        for (const FixtureRequest &r : requests())
            out.push_back(r.target);
        return out;
    }
    void clearRequests() const { std::ofstream(logPath_, std::ios::trunc); }

private:
    void start()
    {
        std::string script = std::string(TOMEWICK_TEST_SOURCE_DIR) + "/fixture_server.py";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        if (child == 0) {
            // The server must not outlive a test that crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            dup2(out[1], STDOUT_FILENO);
            if (tls_.cert.empty())
                execlp("python3", "python3", script.c_str(), routesPath_.c_str(), "--log", logPath_.c_str(),
                       static_cast<char *>(nullptr));
            else
                execlp("python3", "python3", script.c_str(), routesPath_.c_str(), "--log", logPath_.c_str(),
                       "--tls", tls_.cert.c_str(), tls_.key.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        pid_ = child;
        owner_ = parent;

        // The first line is the port; wait for it at most 10 s.
        std::string line;
        for (int waited = 0; waited < 100 && line.find('\n') == std::string::npos;) {
            struct pollfd p = {out[0], POLLIN, 0};
            int ready = poll(&p, 1, 100);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                ++waited;
                continue;
            }
            char buffer[64];
            ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            line.append(buffer, static_cast<size_t>(got));
        }
        close(out[0]);
        port_ = atoi(line.c_str());
        if (port_ <= 0)
            stop();
    }

    void stop()
    {
        // A forked death-test child must leave its parent's server alone.
        if (pid_ <= 0 || getpid() != owner_)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            struct timespec tick = {0, 10 * 1000 * 1000};
            nanosleep(&tick, nullptr);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string routesPath_;
    std::string logPath_;
    FixtureTls tls_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    int port_ = 0;
};

}  // namespace testsupport

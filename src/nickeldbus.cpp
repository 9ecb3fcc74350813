#include "nickeldbus.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "config.h"
#include "files.h"

namespace {

constexpr const char *ndbObject = "/nickeldbus";
// dbus-send's own limit for the answer, and ours for the whole child a
// little beyond it (start-up, connecting).
constexpr int replyTimeoutMs = 2000;
constexpr int childTimeoutMs = 5000;
// With the margin dbusSend adds, 5000 - 2000 = 3000 ms, the rescan's child may live 10000 + 3000 =
// 13000 ms.
constexpr int rescanReplyTimeoutMs = 10000;
constexpr int monitorReadyMs = 5000;

// One call with dbus-send; `arguments` are its "type:value" words.
ChildResult dbusSend(const std::string &method, int replyMs, const std::vector<std::string> &arguments = {},
                     const char *dest = ndbService, const char *object = ndbObject, const char *interface = ndbService)
{
    std::string timeout = "--reply-timeout=" + std::to_string(replyMs);
    std::string destination = std::string("--dest=") + dest;
    std::string member = std::string(interface) + "." + method;
    // These are pointers into the strings above and into `arguments`, which must stay alive and
    // unchanged until runChild returns.
    std::vector<const char *> argv = {"dbus-send", "--system", "--print-reply", timeout.c_str(),
                                      destination.c_str(), object, member.c_str()};
    for (const std::string &word : arguments)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);
    // dbus-send should give up first and print its own error; the child is killed only 3000 ms
    // later, so a 2000 ms reply limit gives 5000 ms in all.
    return runChild(argv.data(), replyMs + (childTimeoutMs - replyTimeoutMs));
}

// The first line of a failed child's output, or why it gave none.
std::string whyFailed(const char *program, const ChildResult &result)
{
    if (!result.started)
        return std::string("cannot run ") + program + ": " + strerror(result.error);
    if (result.timedOut)
        return std::string(program) + " got no answer in time";
    std::string line = result.output.substr(0, result.output.find('\n'));
    return line.empty() ? std::string(program) + " failed" : line;
}

}  // namespace

// Takes the first value of a --print-reply text: a "method return" line, then "   boolean true",
// gives type "boolean" and value "true". Later values are ignored. On false, `type` and `value`
// may already have been changed.
bool parseReply(const std::string &output, std::string &type, std::string &value)
{
    if (output.rfind("method return", 0) != 0)
        return false;
    size_t line = output.find('\n');
    if (line == std::string::npos)
        return false;
    size_t start = output.find_first_not_of(' ', line + 1);
    if (start == std::string::npos)
        return false;
    size_t end = output.find('\n', start);
    std::string first = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t blank = first.find(' ');
    if (blank == std::string::npos)
        return false;
    type = first.substr(0, blank);
    value = first.substr(blank + 1);
    // dbus-send quotes a string without escaping it: the text is between the
    // first and the last quote.
    if (type == "string") {
        // A lone quote is refused by the size test. So is a string with a line break in it, whose
        // closing quote is on a later line; an empty string, "", is valid.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            return false;
        value = value.substr(1, value.size() - 2);
    }
    return true;
}

bool ndbPresent()
{
    // The question goes to the bus itself, not to the service, so a missing service gives a prompt
    // "false" instead of an error.
    ChildResult result = dbusSend("NameHasOwner", replyTimeoutMs, {std::string("string:") + ndbService},
                                  "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus");
    std::string type, value;
    return result.status == 0 && parseReply(result.output, type, value) && type == "boolean" && value == "true";
}

std::optional<std::string> ndbCurrentView()
{
    ChildResult result = dbusSend("ndbCurrentView", replyTimeoutMs);
    std::string type, value;
    // No value means the call failed; an empty string is an answer and is passed on as one.
    if (result.status != 0 || !parseReply(result.output, type, value) || type != "string")
        return std::nullopt;
    return value;
}

bool ndbRescanBooks(std::string &failure, RescanEnd *end, int doneSeconds)
{
    *end = RescanEnd::unheard;
    // Listening before the call, so a quick import's signal is not missed:
    // dbus-monitor's first line (the bus naming it) comes once its match is in.
    Child monitor;
    std::string heard;
    const char *monitorArgv[] = {"dbus-monitor", "--system",
                                 "type='signal',interface='com.github.shermp.nickeldbus',member='pfmDoneProcessing'",
                                 nullptr};
    bool listening = monitor.start(monitorArgv) &&
                     monitor.readUntil(monotonicMs() + monitorReadyMs, heard,
                                       [](const std::string &text) { return text.find('\n') != std::string::npos; });
    if (!listening)
        monitor.stop();
    heard.clear();

    ChildResult result = dbusSend("pfmRescanBooks", rescanReplyTimeoutMs);
    if (result.status != 0) {
        failure = whyFailed("dbus-send", result);
        return false;
    }
    if (listening) {
        bool done = monitor.readUntil(
            monotonicMs() + static_cast<int64_t>(doneSeconds) * 1000, heard,
            [](const std::string &text) { return text.find("member=pfmDoneProcessing") != std::string::npos; });
        *end = done ? RescanEnd::signalled : RescanEnd::late;
    }
    return true;
}

void ndbToast(int durationMs, const std::string &main, const std::string &sub)
{
    // Kept within 1 to 5000 ms: 0 becomes 1 and 6000 becomes 5000. The call's outcome is dropped,
    // as a toast that fails changes nothing else.
    int duration = durationMs < 1 ? 1 : durationMs > 5000 ? 5000 : durationMs;
    (void)dbusSend("mwcToast", replyTimeoutMs, {"int32:" + std::to_string(duration), "string:" + main, "string:" + sub});
}

KeepaliveAnswer keepaliveAnswer(int status, bool timedOut, const std::string &output)
{
    if (timedOut)
        return KeepaliveAnswer::unanswered;
    if (status == 0 && output.rfind("method return", 0) == 0)
        return KeepaliveAnswer::accepted;
    // dbus-send --print-reply: "Error <name>: <message>" on its first line.
    std::string line = output.substr(0, output.find('\n'));
    if (line.rfind("Error ", 0) != 0)
        return KeepaliveAnswer::refused;
    std::string name = line.substr(6, line.find_first_of(": ", 6) - 6);
    if (name == "org.freedesktop.DBus.Error.UnknownMethod")
        return KeepaliveAnswer::unknownMethod;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return KeepaliveAnswer::absent;
    return KeepaliveAnswer::refused;
}

KeepaliveAnswer ndbWifiKeepalive(bool keep)
{
    ChildResult result = dbusSend("ndbWifiKeepalive", replyTimeoutMs, {keep ? "boolean:true" : "boolean:false"});
    if (!result.started)
        return KeepaliveAnswer::refused;
    return keepaliveAnswer(result.status, result.timedOut, result.output);
}

void ndbWifiReleaseFromSignal()
{
    // dbusSend's words for ndbWifiKeepalive(false), written out: nothing may
    // be built in a signal handler.
    static const char *const argv[] = {"dbus-send",
                                       "--system",
                                       "--print-reply",
                                       "--reply-timeout=2000",
                                       "--dest=com.github.shermp.nickeldbus",
                                       "/nickeldbus",
                                       "com.github.shermp.nickeldbus.ndbWifiKeepalive",
                                       "boolean:false",
                                       nullptr};
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // The handler's mask and the service's ignored SIGPIPE are not the
        // program's.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    // monotonicMs is clock_gettime alone, safe here.
    int64_t deadline = monotonicMs() + childTimeoutMs;
    for (;;) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        if (monotonicMs() >= deadline)
            break;
        struct timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool systemBusAbsent()
{
    // libdbus's rule; an address of another form, or one with escapes, may
    // answer.
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string path = "/var/run/dbus/system_bus_socket";
    if (address != nullptr) {
        std::string text(address);
        constexpr const char *prefix = "unix:path=";
        if (text.rfind(prefix, 0) != 0 || text.find_first_of(";%") != std::string::npos)
            return false;
        path = text.substr(strlen(prefix), text.find(',') - strlen(prefix));
    }
    struct stat status;
    return stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

#include "toasts.h"

#include <cstring>
#include <string>

#include "files.h"

namespace {

bool contains(const char *text, const char *part) { return strstr(text, part) != nullptr; }

// Digits stand for times and sizes that change from one cycle to the next.
std::string withoutNumbers(const char *message)
{
    std::string key;
    for (const char *c = message; *c != '\0'; c++) {
        bool digit = *c >= '0' && *c <= '9';
        if (!digit)
            key += *c;
        else if (key.empty() || key.back() != '#')
            key += '#';
    }
    return key;
}

}  // namespace

const char *failureInOwnersWords(const char *message)
{
    if (message == nullptr)
        return nullptr;
    static const char *const refused[] = {"HTTP status 401", "HTTP status 403", "HTTP status 407"};
    static const char *const unreachable[] = {
        "Couldn't connect to server", "Failed to connect", "Could not resolve", "Couldn't resolve",
        "Connection refused",         "Connection timed out", "Resolving timed out", "No route to host",
        "Network is unreachable",
    };
    static const char *const full[] = {"No space left on device", "Disk quota exceeded", "Not enough room for book"};
    for (const char *part : refused)
        if (contains(message, part))
            return "the server refused the user name or password";
    for (const char *part : unreachable)
        if (contains(message, part))
            return "cannot reach the server";
    for (const char *part : full)
        if (contains(message, part))
            return "storage full";
    return nullptr;
}

Toast newBooksToast(int books)
{
    if (books <= 0)
        return {"tomewick: new books", ""};
    if (books == 1)
        return {"tomewick: 1 new book", ""};
    return {"tomewick: " + std::to_string(books) + " new books", ""};
}

Toast fatalToast(const char *message)
{
    // A report's text may carry the server's address (with a password in
    // it): only the settings file's path goes on the screen.
    if (message != nullptr && strncmp(message, "Error reading configuration file ", 33) == 0) {
        std::string path(message + 33);
        path.resize(utf8Cut(path.data(), path.size(), 200));
        return {"tomewick stopped: no readable settings file", path};
    }
    if (message != nullptr && contains(message, "Calibre URL is not defined"))
        return {"tomewick stopped: no server address", "the settings file needs url= in its [calibre] section"};
    if (message != nullptr && strncmp(message, "Error: Calibre URL '", 20) == 0 && contains(message, "' names no host"))
        return {"tomewick stopped: no server address", "url= in the settings file needs the form http://host:port"};
    if (const char *words = failureInOwnersWords(message))
        return {std::string("tomewick stopped: ") + words, "details in the log"};
    return {"tomewick stopped", "details in the log"};
}

std::optional<Toast> FailureToasts::afterCycle(bool failed, const char *message, time_t now)
{
    if (!failed) {
        inARow_ = 0;
        lastKey_.clear();
        if (!told_)
            return std::nullopt;
        told_ = false;
        return Toast{"tomewick: syncing works again", ""};
    }
    const char *words = failureInOwnersWords(message);
    std::string key = words != nullptr ? words : withoutNumbers(message != nullptr ? message : "");
    if (inARow_ > 0 && key == lastKey_) {
        inARow_++;
    } else {
        lastKey_ = key;
        inARow_ = 1;
    }
    if (inARow_ != 3)
        return std::nullopt;
    auto told = toldAt_.find(key);
    if (told != toldAt_.end() && now - told->second < 3600)
        return std::nullopt;
    // Bounded, whatever the failures' variety.
    if (told == toldAt_.end() && toldAt_.size() >= 16) {
        auto oldest = toldAt_.begin();
        for (auto it = toldAt_.begin(); it != toldAt_.end(); ++it)
            if (it->second < oldest->second)
                oldest = it;
        toldAt_.erase(oldest);
    }
    toldAt_[key] = now;
    told_ = true;
    if (words != nullptr)
        return Toast{std::string("tomewick: ") + words, ""};
    return Toast{"tomewick: syncing keeps failing", "details in the log"};
}

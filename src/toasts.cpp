#include "toasts.h"

#include <string>

#include "files.h"

namespace {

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

const char *failureInOwnersWords(Failure kind)
{
    switch (kind) {
    case Failure::loginRefused:
        return "the server refused the user name or password";
    case Failure::serverUnreachable:
        return "cannot reach the server";
    case Failure::storageFull:
        return "storage full";
    case Failure::nothingMatches:
        return "Calibre finds no book for only= (or does not understand it)";
    case Failure::settingsUnreadable:
    case Failure::noServerAddress:
    case Failure::other:
        break;
    }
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

Toast refreshToast(int books, int removed)
{
    if (books > 0 || removed <= 0)
        return newBooksToast(books);
    if (removed == 1)
        return {"tomewick: 1 book removed", ""};
    return {"tomewick: " + std::to_string(removed) + " books removed", ""};
}

std::string groupedCount(int count)
{
    std::string digits = std::to_string(count);
    size_t first = digits[0] == '-' ? 1 : 0;
    std::string grouped(digits, 0, first);
    for (size_t at = first; at < digits.size(); at++) {
        if (at > first && (digits.size() - at) % 3 == 0)
            grouped += ',';
        grouped += digits[at];
    }
    return grouped;
}

Toast progressToast(int arrived, int total)
{
    return {"tomewick: " + groupedCount(arrived) + " of " + groupedCount(total) + " books", ""};
}

Toast fatalToast(Failure kind, const std::string &settingsFile, bool urlGiven)
{
    if (kind == Failure::settingsUnreadable) {
        std::string shown = settingsFile;
        shown.resize(utf8Cut(shown.data(), shown.size(), 200));
        return {"tomewick stopped: no readable settings file", shown};
    }
    if (kind == Failure::noServerAddress && !urlGiven)
        return {"tomewick stopped: no server address", "the settings file needs url= in its [calibre] section"};
    if (kind == Failure::noServerAddress)
        return {"tomewick stopped: no server address", "url= in the settings file needs the form http://host:port"};
    if (const char *words = failureInOwnersWords(kind))
        return {std::string("tomewick stopped: ") + words, "details in the log"};
    return {"tomewick stopped", "details in the log"};
}

std::optional<Toast> FailureToasts::afterCycle(bool failed, Failure kind, const char *message, time_t now)
{
    if (!failed) {
        inARow_ = 0;
        lastKey_.clear();
        if (!told_)
            return std::nullopt;
        told_ = false;
        return Toast{"tomewick: syncing works again", ""};
    }
    const char *words = failureInOwnersWords(kind);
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

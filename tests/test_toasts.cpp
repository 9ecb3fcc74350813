#include "toasts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FailureInOwnersWords, MapsTheReportsOfTheCommonFailures)
{
    const char *refused = "the server refused the user name or password";
    const char *unreachable = "cannot reach the server";
    const char *full = "storage full";
    struct Case {
        const char *message;
        const char *words;  // null: the generic toast
    } cases[] = {
        {"Error getting 'http://h:8080/opds': Server returned HTTP status 401", refused},
        {"Error getting 'http://h:8080/opds': Server returned HTTP status 403", refused},
        {"Error getting 'http://h/opds': Server returned HTTP status 407", refused},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", unreachable},
        {"Failed to connect to calibre.lan port 8080: Connection refused", unreachable},
        {"Could not resolve host: calibre.lan", unreachable},
        {"Connection timed out after 30001 milliseconds", unreachable},
        {"Failed to connect to 10.0.0.2 port 8080 after 3 ms: No route to host", unreachable},
        {"Error writing /mnt/onboard/A/B.epub: No space left on device", full},
        {"Not enough room for book 'Big': it needs 2.0 MB, 824 kB free (20.0 MB kept free for Nickel)", full},
        {"Error getting 'http://h/get/epub/3/library': Server returned HTTP status 404", nullptr},
        {"Error getting 'http://h/opds': Server returned HTTP status 500", nullptr},
        {"Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds", nullptr},
        {"Error: Couldn't find a default namespace", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const char *words = failureInOwnersWords(c.message);
        if (c.words == nullptr)
            EXPECT_EQ(words, nullptr);
        else
            EXPECT_STREQ(words, c.words);
    }
    EXPECT_EQ(failureInOwnersWords(nullptr), nullptr);
}

TEST(Toasts, NewBooksCountedInTheOwnersWords)
{
    EXPECT_EQ(newBooksToast(1).main, "tomewick: 1 new book");
    EXPECT_EQ(newBooksToast(3).main, "tomewick: 3 new books");
    EXPECT_EQ(newBooksToast(0).main, "tomewick: new books");
}

TEST(Toasts, AFatalReportShowsNoServerAddress)
{
    Toast missing = fatalToast("Error reading configuration file /mnt/onboard/tomewick.ini: No such file or directory");
    EXPECT_EQ(missing.main, "tomewick stopped: no readable settings file");
    EXPECT_EQ(missing.sub, "/mnt/onboard/tomewick.ini: No such file or directory");
    Toast noUrl = fatalToast("Error: Calibre URL is not defined - need an entry called 'url' in section '[calibre]' "
                             "of the config file");
    EXPECT_EQ(noUrl.main, "tomewick stopped: no server address");
    Toast noHost = fatalToast("Error: Calibre URL 'http:/me:secret@h' names no host - the entry called 'url' in "
                              "section '[calibre]' of the config file needs the form http://host:port");
    EXPECT_EQ(noHost.main, "tomewick stopped: no server address");
    EXPECT_EQ(noHost.sub.find("secret"), std::string::npos);
    Toast full = fatalToast("Error writing to downloaded books file /etc/tomewick/downloaded: No space left on device");
    EXPECT_EQ(full.main, "tomewick stopped: storage full");
    Toast other = fatalToast("Error creating directory http://me:secret@h/x: Permission denied");
    EXPECT_EQ(other.main, "tomewick stopped");
    EXPECT_EQ(other.sub.find("secret"), std::string::npos);
}

// The cycles' outcomes one after another: 'f' failed with `message`, 'o' worked.
struct Step {
    char outcome;
    const char *message;
    time_t at;
    const char *toast;  // null: none
};

void play(FailureToasts &toasts, const std::vector<Step> &steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        std::optional<Toast> toast = toasts.afterCycle(step.outcome == 'f', step.message, step.at);
        EXPECT_EQ(toast ? toast->main : "(none)", step.toast != nullptr ? step.toast : "(none)");
    }
}

const char *const down1 = "Failed to connect to 10.0.0.2 port 8080 after 3 ms: Couldn't connect to server";
const char *const down2 = "Failed to connect to 10.0.0.2 port 8080 after 1002 ms: Couldn't connect to server";
const char *const wrongPassword = "Error getting 'http://h/opds': Server returned HTTP status 401";
const char *const odd1 = "Operation timed out after 30001 milliseconds with 10 out of 500 bytes received";
const char *const odd2 = "Operation timed out after 30004 milliseconds with 12 out of 500 bytes received";

TEST(FailureToasts, ThirdFailureInARowOnceThenTheRecovery)
{
    FailureToasts toasts;
    play(toasts, {
                     {'f', down1, 0, nullptr},
                     {'f', down2, 10, nullptr},
                     {'f', down1, 20, "tomewick: cannot reach the server"},
                     {'f', down1, 30, nullptr},
                     {'f', down1, 4000, nullptr},  // one toast for the spell, however long
                     {'o', nullptr, 4010, "tomewick: syncing works again"},
                     {'o', nullptr, 4020, nullptr},
                 });
}

TEST(FailureToasts, AtMostOnceAnHourPerReason)
{
    FailureToasts toasts;
    play(toasts, {
                     {'f', wrongPassword, 0, nullptr},
                     {'f', wrongPassword, 1, nullptr},
                     {'f', wrongPassword, 2, "tomewick: the server refused the user name or password"},
                     {'o', nullptr, 3, "tomewick: syncing works again"},
                     // The same reason again within the hour: quiet, and so is its end.
                     {'f', wrongPassword, 100, nullptr},
                     {'f', wrongPassword, 101, nullptr},
                     {'f', wrongPassword, 102, nullptr},
                     {'o', nullptr, 103, nullptr},
                     // Another reason is told at once.
                     {'f', down1, 110, nullptr},
                     {'f', down1, 111, nullptr},
                     {'f', down1, 112, "tomewick: cannot reach the server"},
                     {'o', nullptr, 113, "tomewick: syncing works again"},
                     // An hour after its toast, the first reason is told again.
                     {'f', wrongPassword, 3602, nullptr},
                     {'f', wrongPassword, 3603, nullptr},
                     {'f', wrongPassword, 3604, "tomewick: the server refused the user name or password"},
                 });
}

TEST(FailureToasts, OnlyTheSameFailureThreeTimesCounts)
{
    FailureToasts toasts;
    play(toasts, {
                     {'f', wrongPassword, 0, nullptr},
                     {'f', down1, 1, nullptr},
                     {'f', wrongPassword, 2, nullptr},
                     {'f', wrongPassword, 3, nullptr},
                     {'o', nullptr, 4, nullptr},  // nothing was told, nothing to take back
                     {'f', wrongPassword, 5, nullptr},
                     {'o', nullptr, 6, nullptr},
                     {'f', wrongPassword, 7, nullptr},
                     {'f', wrongPassword, 8, nullptr},
                     {'f', wrongPassword, 9, "tomewick: the server refused the user name or password"},
                     // Messages without owner's words match apart from their numbers.
                     {'f', odd1, 10, nullptr},
                     {'f', odd2, 11, nullptr},
                     {'f', odd1, 12, "tomewick: syncing keeps failing"},
                     {'o', nullptr, 13, "tomewick: syncing works again"},
                 });
}

}  // namespace

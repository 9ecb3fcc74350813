/*
 * Checks the wording of the toasts and the rule for when a failing sync is told to the owner. The
 * wording comes from functions of a category or a count, tested with tables of inputs and texts.
 * FailureToasts keeps state between calls, so its tests hand play() a script of cycles in which
 * each expected toast depends on the steps before it. Times are plain seconds given by the script,
 * which lets the hourly limit be tested without waiting.
 */
#include "toasts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FailureInOwnersWords, OneForEachCategoryTheOwnerCanActOn)
{
    const struct {
        Failure kind;
        const char *words;  // null: the generic toast
    } cases[] = {
        {Failure::loginRefused, "the server refused the user name or password"},
        {Failure::serverUnreachable, "cannot reach the server"},
        {Failure::storageFull, "storage full"},
        {Failure::nothingMatches, "Calibre finds no book for only= (or does not understand it)"},
        // These stop the service: their fatal toast says more.
        {Failure::settingsUnreadable, nullptr},
        {Failure::noServerAddress, nullptr},
        {Failure::other, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const char *words = failureInOwnersWords(c.kind);
        // A null entry asks for the null pointer itself, so an empty string would not do.
        if (c.words == nullptr)
            EXPECT_EQ(words, nullptr);
        else
            EXPECT_STREQ(words, c.words);
    }
}

TEST(Toasts, NewBooksCountedInTheOwnersWords)
{
    EXPECT_EQ(newBooksToast(1).main, "tomewick: 1 new book");
    EXPECT_EQ(newBooksToast(3).main, "tomewick: 3 new books");
    EXPECT_EQ(newBooksToast(0).main, "tomewick: new books");
    // New books take precedence: 2 new and 3 removed show only the new ones. Removals are named
    // when no book is new, and two zeros give the text without a number.
    EXPECT_EQ(refreshToast(2, 3).main, "tomewick: 2 new books");
    EXPECT_EQ(refreshToast(0, 1).main, "tomewick: 1 book removed");
    EXPECT_EQ(refreshToast(0, 3).main, "tomewick: 3 books removed");
    EXPECT_EQ(refreshToast(0, 0).main, "tomewick: new books");
}

TEST(Toasts, ProgressGroupsThousandsWithCommas)
{
    // The rows sit around the places where a comma appears, such as 999 and 1000, and end with the
    // largest 32-bit int, whose ten digits need three commas.
    const struct {
        int count;
        const char *grouped;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {2000, "2,000"},
        {12345, "12,345"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {2147483647, "2,147,483,647"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(groupedCount(c.count), c.grouped) << c.count;
    EXPECT_EQ(progressToast(120, 2000).main, "tomewick: 120 of 2,000 books");
    EXPECT_EQ(progressToast(1500, 12000).main, "tomewick: 1,500 of 12,000 books");
    EXPECT_EQ(progressToast(1, 2).sub, "");
}

TEST(Toasts, AFatalReportShowsItsCategoryNeverItsText)
{
    const std::string missing = "/mnt/onboard/tomewick.ini: No such file or directory";
    // Rows that must not show the settings text still pass it in. In the long path the 199 letters
    // and the two bytes of the accented character make 201, so a cut at 200 would split the
    // character and the text ends at 199. In the address rows urlGiven picks the hint.
    const struct {
        const char *name;
        Failure kind;
        std::string settingsFile;
        bool urlGiven;
        const char *main;
        std::string sub;
    } cases[] = {
        {"no settings file", Failure::settingsUnreadable, missing, false, "tomewick stopped: no readable settings file",
         missing},
        {"a settings path cut at 200 bytes, on a character", Failure::settingsUnreadable,
         std::string(199, 'a') + "\xc3\xa9: x", false, "tomewick stopped: no readable settings file",
         std::string(199, 'a')},
        {"no url", Failure::noServerAddress, missing, false, "tomewick stopped: no server address",
         "the settings file needs url= in its [calibre] section"},
        {"a url without a host", Failure::noServerAddress, missing, true, "tomewick stopped: no server address",
         "url= in the settings file needs the form http://host:port"},
        {"storage full", Failure::storageFull, missing, true, "tomewick stopped: storage full", "details in the log"},
        {"anything else", Failure::other, missing, true, "tomewick stopped", "details in the log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Toast toast = fatalToast(c.kind, c.settingsFile, c.urlGiven);
        EXPECT_EQ(toast.main, c.main);
        EXPECT_EQ(toast.sub, c.sub);
    }
}

// A cycle's last report.
struct Report {
    // The defaults serve the steps that worked: {} passes Failure::other and a null message, which
    // afterCycle() must accept for a cycle without a failure.
    Failure kind = Failure::other;
    const char *message = nullptr;
};

// The cycles' outcomes one after another: 'f' failed with `report`, 'o' worked.
struct Step {
    char outcome;
    Report report;
    time_t at;
    const char *toast;  // null: none
};

// Runs the steps against one FailureToasts, so its state carries over from step to step. Only the
// toast's main line is compared, and a missing toast counts as "(none)" so that a mismatch prints
// readable text.
void play(FailureToasts &toasts, const std::vector<Step> &steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        std::optional<Toast> toast = toasts.afterCycle(step.outcome == 'f', step.report.kind, step.report.message,
                                                       step.at);
        EXPECT_EQ(toast ? toast->main : "(none)", step.toast != nullptr ? step.toast : "(none)");
    }
}

// This and the next report differ only in the milliseconds and must count as the same failure.
const Report down1 = {Failure::serverUnreachable,
                      "Failed to connect to 10.0.0.2 port 8080 after 3 ms: Couldn't connect to server"};
const Report down2 = {Failure::serverUnreachable,
                      "Failed to connect to 10.0.0.2 port 8080 after 1002 ms: Couldn't connect to server"};
const Report wrongPassword = {Failure::loginRefused, "Error getting 'http://h/opds': Server returned HTTP status 401"};
// Failure::other has no owner's words, so these two count as one failure only if their numbers,
// 30001 against 30004 and 10 against 12, are left out of the comparison.
const Report odd1 = {Failure::other, "Operation timed out after 30001 milliseconds with 10 out of 500 bytes received"};
const Report odd2 = {Failure::other, "Operation timed out after 30004 milliseconds with 12 out of 500 bytes received"};

TEST(FailureToasts, ThirdFailureInARowOnceThenTheRecovery)
{
    FailureToasts toasts;
    // The third failure, at 20, is told. The one at 4000 comes 3980 seconds later, past the hour,
    // and still stays quiet because the spell has not ended.
    play(toasts, {
                     {'f', down1, 0, nullptr},
                     {'f', down2, 10, nullptr},
                     {'f', down1, 20, "tomewick: cannot reach the server"},
                     {'f', down1, 30, nullptr},
                     {'f', down1, 4000, nullptr},  // one toast for the spell, however long
                     {'o', {}, 4010, "tomewick: syncing works again"},
                     {'o', {}, 4020, nullptr},
                 });
}

TEST(FailureToasts, AtMostOnceAnHourPerReason)
{
    FailureToasts toasts;
    // The hour runs from the toast at 2, separately for each reason. The third failure at 102
    // comes 100 seconds after it and stays quiet; the one at 3604 comes 3602 seconds after it and
    // is told. A recovery is told only when its spell had a toast, so 103 is quiet and 113 is not.
    play(toasts, {
                     {'f', wrongPassword, 0, nullptr},
                     {'f', wrongPassword, 1, nullptr},
                     {'f', wrongPassword, 2, "tomewick: the server refused the user name or password"},
                     {'o', {}, 3, "tomewick: syncing works again"},
                     // The same reason again within the hour: quiet, and so is its end.
                     {'f', wrongPassword, 100, nullptr},
                     {'f', wrongPassword, 101, nullptr},
                     {'f', wrongPassword, 102, nullptr},
                     {'o', {}, 103, nullptr},
                     // Another reason is told at once.
                     {'f', down1, 110, nullptr},
                     {'f', down1, 111, nullptr},
                     {'f', down1, 112, "tomewick: cannot reach the server"},
                     {'o', {}, 113, "tomewick: syncing works again"},
                     // An hour after its toast, the first reason is told again.
                     {'f', wrongPassword, 3602, nullptr},
                     {'f', wrongPassword, 3603, nullptr},
                     {'f', wrongPassword, 3604, "tomewick: the server refused the user name or password"},
                 });
}

TEST(FailureToasts, OnlyTheSameFailureThreeTimesCounts)
{
    FailureToasts toasts;
    // A change of failure starts the count afresh: the failures at 2 and 3 are only two in a row.
    // The single failure at 16 has no toast of its own, yet the success at 17 is told, because the
    // same unbroken run of failures had toasts before it.
    play(toasts,
         {
             {'f', wrongPassword, 0, nullptr},
             {'f', down1, 1, nullptr},
             {'f', wrongPassword, 2, nullptr},
             {'f', wrongPassword, 3, nullptr},
             {'o', {}, 4, nullptr},  // nothing was told, nothing to take back
             {'f', wrongPassword, 5, nullptr},
             {'o', {}, 6, nullptr},
             {'f', wrongPassword, 7, nullptr},
             {'f', wrongPassword, 8, nullptr},
             {'f', wrongPassword, 9, "tomewick: the server refused the user name or password"},
             // Messages without owner's words match apart from their numbers.
             {'f', odd1, 10, nullptr},
             {'f', odd2, 11, nullptr},
             {'f', odd1, 12, "tomewick: syncing keeps failing"},
             // The category decides, not the words in the text.
             {'f', {Failure::storageFull, "Error writing /mnt/onboard/A/B.epub: Input/output error"}, 13, nullptr},
             {'f', {Failure::storageFull, "Not enough room for book 'Big'"}, 14, nullptr},
             {'f',
              {Failure::storageFull, "Error writing /mnt/onboard/A/B.epub: Input/output error"},
              15,
              "tomewick: storage full"},
             {'f', {Failure::other, "No space left on device"}, 16, nullptr},
             {'o', {}, 17, "tomewick: syncing works again"},
         });
}

}  // namespace

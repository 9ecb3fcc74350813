/*
 * Tests how the settings file is loaded into the global config and how a tap position is written
 * back to it. Loading records the line numbers of the x and y entries; the write-back replaces
 * those lines or appends a new section, keeps the old file as ".bak" and works through temporary
 * files beside it. If the file is missing, the position stays pending and a later call tries
 * again. The fixtures point TOMEWICK_CONFIG at a file in a temporary folder and restore what the
 * tests share: config, the last error, the environment and the pause hook.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <regex>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "error.h"
#include "support.h"

namespace {

using testsupport::exists;
using testsupport::logLineRegex;
using testsupport::readFile;
using testsupport::stampRegex;
using testsupport::TempDir;
using testsupport::writeFile;

// The permission bits without the file type, so they compare directly with a chmod value. When
// stat fails the zeroed struct gives 0, which equals none of the modes tested.
mode_t modeOf(const std::string &path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Gives a test its own settings path, which does not exist until load or writeFile makes it, and
// undoes the changes to config, the environment and the last error.
class ConfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Copies the pointers in config, not the texts behind them, which is enough to put the
        // same values back.
        saved_ = config;
        settings = dir.file("tomewick.ini");
        setenv("TOMEWICK_CONFIG", settings.c_str(), 1);
        clearError();
    }
    void TearDown() override
    {
        config = saved_;
        unsetenv("TOMEWICK_CONFIG");
        clearError();
    }

    // The content needs a url in [calibre]: a load without one is fatal and would end the test
    // program unless setFatalExit has been given another way out.
    void load(const std::string &content)
    {
        writeFile(settings, content);
        loadConfig();
    }

    TempDir dir;
    std::string settings;

private:
    Config saved_{};
};

// ---- loading ----

using LoadConfigTest = ConfigTest;

TEST_F(LoadConfigTest, OnlyTheURLLeavesEveryDefault)
{
    // A load keeps credentials that are already there when the file has none, so both must be null
    // beforehand for the null checks below to mean anything.
    config.username = nullptr;
    config.password = nullptr;
    load("[calibre]\nurl=http://127.0.0.1:8080\n");

    EXPECT_STREQ(config.url, "http://127.0.0.1:8080");
    EXPECT_STREQ(config.timestampfile, "/etc/tomewick/lastupdated");
    EXPECT_STREQ(config.downloadedbooksfile, "/etc/tomewick/downloaded");
    EXPECT_STREQ(config.booksdir, "/mnt/onboard");
    EXPECT_STREQ(config.calibremetadatafile, "/mnt/onboard/metadata.calibre");
    EXPECT_EQ(config.username, nullptr);
    EXPECT_EQ(config.password, nullptr);
    EXPECT_EQ(config.pollinterval, 3);
    EXPECT_EQ(config.timeout, 0);
    EXPECT_EQ(config.aftererror, 2);
    EXPECT_EQ(config.aftersuccess, 60);
    EXPECT_EQ(config.afteruptodate, 120);
    EXPECT_STREQ(config.device, "eth0");
    EXPECT_EQ(config.stopafteroldbooks, 0);
    EXPECT_EQ(config.delay, 1);
    EXPECT_EQ(config.updateX, -1);
    EXPECT_EQ(config.updateY, -1);
    // No entry was seen. A line number of 1 or more would tell the write-back which line to
    // replace.
    EXPECT_EQ(config.updateXLine, -1);
    EXPECT_EQ(config.updateYLine, -1);
    EXPECT_EQ(config.cafile, nullptr);
    EXPECT_EQ(config.stalltimeout, 60);
    EXPECT_EQ(config.keepfree, -1);
}

TEST_F(LoadConfigTest, EveryEntryOfTheTable)
{
    // The trailing numbers count the file's lines from 1; the two line fields checked below refer
    // to them. [paths] is opened twice, and keepfree from its second part counts as well.
    load("[calibre]\n"                         // 1
         "url = https://books.example.org\n"   // 2
         "username = reader\n"                 // 3
         "password = s3cret;not-a-comment\n"   // 4
         "stopafteroldbooks = 20\n"            // 5
         "[paths]\n"                           // 6
         "timestampfile = /t\n"                // 7
         "downloadedbooksfile = /d\n"          // 8
         "calibremetadatafile = /m\n"          // 9
         "booksdir = /b\n"                     // 10
         "[network]\n"                         // 11
         "pollinterval = 7\n"                  // 12
         "timeout = 45\n"                      // 13
         "device = wlan0\n"                    // 14
         "cafile = /c.pem\n"                   // 15
         "stalltimeout = 20\n"                 // 16
         "[sleep]\n"                           // 17
         "aftererror = 5\n"                    // 18
         "aftersuccess = 6\n"                  // 19
         "afteruptodate = 8\n"                 // 20
         "[update]\n"                          // 21
         "delay = 4\n"                         // 22
         "x = 300\n"                           // 23
         "y = 700\n"                           // 24
         "[paths]\n"                           // 25
         "keepfree = 512\n");                  // 26

    EXPECT_STREQ(config.url, "https://books.example.org");
    EXPECT_STREQ(config.username, "reader");
    // A semicolon directly behind other characters belongs to the value and does not start a
    // comment.
    EXPECT_STREQ(config.password, "s3cret;not-a-comment");
    EXPECT_EQ(config.stopafteroldbooks, 20);
    EXPECT_STREQ(config.timestampfile, "/t");
    EXPECT_STREQ(config.downloadedbooksfile, "/d");
    EXPECT_STREQ(config.calibremetadatafile, "/m");
    EXPECT_STREQ(config.booksdir, "/b");
    EXPECT_EQ(config.pollinterval, 7);
    EXPECT_EQ(config.timeout, 45);
    EXPECT_STREQ(config.device, "wlan0");
    EXPECT_STREQ(config.cafile, "/c.pem");
    EXPECT_EQ(config.stalltimeout, 20);
    EXPECT_EQ(config.keepfree, 512);
    EXPECT_EQ(config.aftererror, 5);
    EXPECT_EQ(config.aftersuccess, 6);
    EXPECT_EQ(config.afteruptodate, 8);
    EXPECT_EQ(config.delay, 4);
    EXPECT_EQ(config.updateX, 300);
    EXPECT_EQ(config.updateXLine, 23);
    EXPECT_EQ(config.updateY, 700);
    EXPECT_EQ(config.updateYLine, 24);
}

// A number is read as far as its digits go, after an optional sign, and text without a leading
// digit gives 0: "+12x" is 12, "30s" is 30, and "0x10" stops at the x and is 0.
TEST_F(LoadConfigTest, Conversions)
{
    struct Case {
        const char *lines;
        // A pointer to a member, so one table can check entries that land in different fields.
        int32_t Config::*field;
        int32_t expected;
    };
    for (const Case &c : {
             Case{"[network]\npollinterval = abc", &Config::pollinterval, 0},
             Case{"[network]\npollinterval = -4", &Config::pollinterval, -4},
             Case{"[network]\npollinterval = +12x", &Config::pollinterval, 12},
             Case{"[network]\npollinterval =", &Config::pollinterval, 0},
             Case{"[sleep]\naftererror = 0x10", &Config::aftererror, 0},
             Case{"[calibre]\nstopafteroldbooks = 2147483647", &Config::stopafteroldbooks, 2147483647},
         }) {
        SCOPED_TRACE(c.lines);
        // The url goes in front of each row's lines because a load without it would be fatal.
        load(std::string("[calibre]\nurl=u\n") + c.lines + "\n");
        EXPECT_EQ(config.*c.field, c.expected);
    }

    load("[calibre]\nurl=u\nusername=\n[network]\ntimeout = 30s\n");
    EXPECT_EQ(config.timeout, 30L);
    ASSERT_NE(config.username, nullptr);
    EXPECT_STREQ(config.username, "") << "an empty value is an empty text, not none";
}

TEST_F(LoadConfigTest, WhichEntriesCount)
{
    // Exact letter case, the right section, the last occurrence, and a
    // continuation as one more occurrence with its own line number.
    load("[Calibre]\n"                 // 1
         "url = http://wrong\n"        // 2
         "[paths]\n"                   // 3
         "url = http://wrong-too\n"    // 4
         "Booksdir = /wrong\n"         // 5
         "[calibre]\n"                 // 6
         "url = http://first\n"        // 7
         "no separator here\n"         // 8
         "url = http://second\n"       // 9
         "[update]\n"                  // 10
         "x = 10\n"                    // 11
         "x = 20\n"                    // 12
         "y = 30\n"                    // 13
         "   40\n");                   // 14
    EXPECT_STREQ(config.url, "http://second");
    EXPECT_STREQ(config.booksdir, "/mnt/onboard");
    EXPECT_EQ(config.updateX, 20);
    EXPECT_EQ(config.updateXLine, 12);
    EXPECT_EQ(config.updateY, 40);
    EXPECT_EQ(config.updateYLine, 14);

    // x = -1 is recorded with its line, so a write-back rewrites that line.
    load("[calibre]\nurl=u\n[update]\nx = -1\n");
    EXPECT_EQ(config.updateX, -1);
    // The value -1 equals the default, so the line number alone shows that the file has an x
    // entry.
    EXPECT_EQ(config.updateXLine, 4);
    EXPECT_EQ(config.updateYLine, -1);
}

// The handler answers 1 for an entry it stored and 0 for one it does not know; names and sections
// must match in letter case, and a known name in another section is unknown.
TEST_F(LoadConfigTest, HandlerAnswersAndLeavesUnknownEntriesAlone)
{
    Config before = config;
    EXPECT_EQ(configHandler(nullptr, "calibre", "URL", "x", 1), 0);
    EXPECT_EQ(configHandler(nullptr, "network", "url", "x", 1), 0);
    EXPECT_EQ(configHandler(nullptr, "", "x", "5", 1), 0);
    // Compares the bytes of the whole struct, pointers included, so an entry that is turned down
    // may not even swap a text for an equal copy.
    EXPECT_EQ(memcmp(&before, &config, sizeof config), 0);

    EXPECT_EQ(configHandler(nullptr, "update", "y", "9", 33), 1);
    EXPECT_EQ(config.updateY, 9);
    EXPECT_EQ(config.updateYLine, 33);
    char value[] = "http://copied";
    EXPECT_EQ(configHandler(nullptr, "calibre", "url", value, 1), 1);
    // Changes the caller's buffer after the call; had config kept a pointer into it, the url would
    // now begin with X.
    value[0] = 'X';
    EXPECT_STREQ(config.url, "http://copied") << "the value must be copied";
}

TEST_F(LoadConfigTest, PathFromTheEnvironment)
{
    EXPECT_STREQ(getConfigPath(), settings.c_str());
    // A variable that is set but empty still counts as set: the path is then empty, and the
    // default applies only when the variable is absent.
    setenv("TOMEWICK_CONFIG", "", 1);
    EXPECT_STREQ(getConfigPath(), "");
    unsetenv("TOMEWICK_CONFIG");
    EXPECT_STREQ(getConfigPath(), "/mnt/onboard/tomewick.ini");
    EXPECT_STREQ(defaultConfigPath, "/mnt/onboard/tomewick.ini");
}

struct FatalStop {};
// Given to setFatalExit in place of leaving the process. The exit hook must not return, so it
// throws, and the test goes on behind EXPECT_THROW.
[[noreturn]] void stopInstead(int) { throw FatalStop{}; }

// The seams a harness uses: the same load on bytes and on a descriptor (a
// pipe, so no path is involved), a fatal report it can go on after, and a
// reset that leaves nothing of the loads before.
TEST_F(LoadConfigTest, FromBytesAndFromADescriptor)
{
    const std::string content = "[calibre]\nurl=http://h\nusername=me\n[update]\nx=3\ny=4\n";
    for (bool fromBytes : {true, false}) {
        SCOPED_TRACE(fromBytes ? "bytes" : "descriptor");
        // Without this the second round could pass on values left by the first, since a load does
        // not clear the credentials.
        resetConfig();
        if (fromBytes) {
            EXPECT_EQ(loadConfigFromBytes(content.data(), content.size()), 1);
        } else {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            // Nothing reads the pipe yet, so the content has to fit into its buffer; these few
            // bytes do.
            ASSERT_EQ(write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
            // The reader sees the end of the input only once the last write end is closed; left
            // open, the load below would wait for more.
            close(ends[1]);
            EXPECT_EQ(loadConfigFromFd(ends[0]), 1);
            close(ends[0]);
        }
        EXPECT_STREQ(config.url, "http://h");
        EXPECT_STREQ(config.username, "me");
        EXPECT_EQ(config.updateX, 3);
        EXPECT_EQ(config.updateXLine, 5);
        EXPECT_EQ(config.updateY, 4);
        EXPECT_EQ(config.updateYLine, 6);
    }

    // A second load keeps the credentials, as loadConfig always has; a reset does not.
    const std::string other = "[calibre]\nurl=http://other\n";
    loadConfigFromBytes(other.data(), other.size());
    EXPECT_STREQ(config.username, "me");
    resetConfig();
    EXPECT_EQ(config.username, nullptr);
    EXPECT_EQ(config.url, nullptr);
    EXPECT_EQ(config.updateXLine, -1);
    EXPECT_STREQ(config.booksdir, "/mnt/onboard");
    EXPECT_FALSE(updateCoOrdsPending());

    setFatalExit(stopInstead);
    // Takes in the log line of the expected fatal report, so that it does not clutter the test's
    // own output.
    testing::internal::CaptureStderr();
    // The url stands in [paths], so it does not count as the server's address and the load ends in
    // the fatal report.
    EXPECT_THROW(loadConfigFromBytes("[paths]\nurl=u\n", 15), FatalStop);
    testing::internal::GetCapturedStderr();
    setFatalExit(nullptr);
    // The report is stored before the exit hook runs, so level and text can still be read after
    // the throw.
    EXPECT_EQ(errorDetails.level, ERROR_FATAL);
    EXPECT_STREQ(errorDetails.text, "Error: Calibre URL is not defined - need an entry called 'url' in section "
                                    "'[calibre]' of the config file");
}

using LoadConfigDeathTest = ConfigTest;

TEST_F(LoadConfigDeathTest, FatalReports)
{
    const std::string noURL =
        "Error: Calibre URL is not defined - need an entry called 'url' in section '[calibre]' of the config file";
    struct Case {
        const char *name;
        const char *content;  // null: no file
        std::string message;
    };
    for (const Case &c : {
             Case{"missing file", nullptr,
                  "Error reading configuration file " + settings + ": No such file or directory"},
             Case{"no url", "[paths]\nurl=http://elsewhere\n", noURL},
             Case{"empty url", "[calibre]\nurl=\n", noURL},
             Case{"capital section", "[Calibre]\nurl=http://h\n", noURL},
         }) {
        SCOPED_TRACE(c.name);
        // Removes the file of the row before, so that a row with null content really finds none.
        unlink(settings.c_str());
        if (c.content != nullptr)
            writeFile(settings, c.content);
        // The load runs in a child process that is expected to exit with 1, so config here stays
        // as it was. The pattern is anchored at both ends: stderr must hold this one log line and
        // nothing else.
        EXPECT_EXIT(loadConfig(), testing::ExitedWithCode(1), logLineRegex(c.message));
    }

    // An empty path is tried as it stands and fails like a missing file, which leaves nothing
    // between "file" and the colon in the message.
    setenv("TOMEWICK_CONFIG", "", 1);
    EXPECT_EXIT(loadConfig(), testing::ExitedWithCode(1),
                logLineRegex("Error reading configuration file : No such file or directory"));
}

// The owner's toast names the settings file tried and why it could not be read.
TEST_F(ConfigTest, AFatalReportCarriesItsCategory)
{
    setFatalExit(stopInstead);
    testing::internal::CaptureStderr();
    unlink(settings.c_str());
    EXPECT_THROW(loadConfig(), FatalStop);
    // The category is kept apart from the message text, and a later fatal report replaces it, as
    // the check after the second load shows.
    EXPECT_EQ(lastFailureKind(), Failure::settingsUnreadable);
    EXPECT_EQ(configReadError(), ENOENT);
    EXPECT_THROW(loadConfigFromBytes("[calibre]\nurl=\n", 15), FatalStop);
    EXPECT_EQ(lastFailureKind(), Failure::noServerAddress);
    testing::internal::GetCapturedStderr();
    setFatalExit(nullptr);
    clearError();
}

// ---- write-back ----

using WriteBackTest = ConfigTest;

TEST_F(WriteBackTest, RewrittenFiles)
{
    // 199 bytes and a line feed: two pieces, the second one the line feed alone.
    const std::string longURL = "url=http://h/" + std::string(186, 'p') + "\n";
    struct Case {
        const char *name;
        std::string before;
        std::string after;
    };
    for (const Case &c : {
             Case{"x and y, LF", "[calibre]\nurl=u\n[update]\nx=-1\ny = -1\ndelay=2\n",
                  "[calibre]\nurl=u\n[update]\nx=12\ny=34\ndelay=2\n"},
             Case{"x and y, CR LF", "[calibre]\r\nurl=u\r\n[update]\r\nx = -1\r\ny = -1\r\n",
                  "[calibre]\r\nurl=u\r\n[update]\r\nx=12\ny=34\n"},
             Case{"no update section", "[calibre]\nurl=u\n", "[calibre]\nurl=u\n[update]\r\nx=12\r\ny=34\r\n"},
             Case{"update section without x and y, CR LF", "[calibre]\r\nurl=u\r\n[update]\r\ndelay=2\r\n",
                  "[calibre]\r\nurl=u\r\n[update]\r\ndelay=2\r\n[update]\r\nx=12\r\ny=34\r\n"},
             Case{"only x", "[calibre]\nurl=u\n[update]\nx=-1\n",
                  "[calibre]\nurl=u\n[update]\nx=12\n[update]\r\ny=34\r\n"},
             Case{"only y", "[update]\ny=-1\n[calibre]\nurl=u\n",
                  "[update]\ny=34\n[calibre]\nurl=u\n[update]\r\nx=12\r\n"},
             Case{"percent signs copied unchanged", "[calibre]\nurl=http://h/%41%s%n\n",
                  "[calibre]\nurl=http://h/%41%s%n\n[update]\r\nx=12\r\ny=34\r\n"},
             Case{"no line feed at the end", "[calibre]\nurl=u",
                  "[calibre]\nurl=u\r\n[update]\r\nx=12\r\ny=34\r\n"},
             Case{"replaced last line without a line feed", "[calibre]\nurl=u\n[update]\nx=-1",
                  "[calibre]\nurl=u\n[update]\nx=12\n[update]\r\ny=34\r\n"},
             Case{"numbered in 199-byte pieces", "[calibre]\n" + longURL + "[update]\nx=-1\ny=-1\n",
                  "[calibre]\n" + longURL + "[update]\nx=12\ny=34\n"},
         }) {
        SCOPED_TRACE(c.name);
        load(c.before);
        // A copy, because the reload at the end of the loop sets config.url anew.
        const std::string url = config.url;
        rememberNewUpdateCoOrds(12, 34);

        EXPECT_EQ(errorDetails.level, 0) << (errorDetails.text ? errorDetails.text : "");
        EXPECT_EQ(readFile(settings), c.after);
        EXPECT_EQ(readFile(settings + ".bak"), c.before);
        EXPECT_FALSE(exists(settings + ".tmp"));
        EXPECT_FALSE(exists(settings + ".bak.tmp"));

        // The next start taps by itself.
        loadConfig();
        // Loading the result again proves that the rewritten lines are found, also where x and y
        // ended up in two separate [update] sections.
        EXPECT_EQ(config.updateX, 12);
        EXPECT_EQ(config.updateY, 34);
        EXPECT_EQ(config.url, url);
    }
}

TEST_F(WriteBackTest, RecordedLinesAreReplacedWhateverTheyHoldNow)
{
    load("[calibre]\nurl=u\n[update]\nx=-1\ny=-1\n");
    // Written without a load, so the line numbers recorded before, 4 and 5, still apply. They are
    // replaced without a look at their section, although [update] has become a comment.
    writeFile(settings, "[calibre]\nurl=u\n; edited\nx=-1\ny=-1\n");
    rememberNewUpdateCoOrds(5, 6);
    EXPECT_EQ(readFile(settings), "[calibre]\nurl=u\n; edited\nx=5\ny=6\n");
}

TEST(RewriteUpdateCoOrdsTest, TakesTheLinesAndThePositionItIsGiven)
{
    const Config before = config;
    EXPECT_EQ(rewriteUpdateCoOrds("y=-1\nkept\nx=-1", 7, -8, 3, 1), "y=-8\nkept\nx=7\n");
    EXPECT_EQ(rewriteUpdateCoOrds("", 0, 2147483647, -1, -1), "[update]\r\nx=0\r\ny=2147483647\r\n");
    EXPECT_EQ(rewriteUpdateCoOrds("a", -2147483647 - 1, 1, -1, 9), "a\r\n[update]\r\nx=-2147483648\r\n");
    EXPECT_EQ(memcmp(&before, &config, sizeof config), 0);
}

// Leftover ".tmp" and ".bak.tmp" files must neither block a write-back nor leak their content into
// the result.
TEST_F(WriteBackTest, StaleTemporariesOfAnInterruptedRunAreReplaced)
{
    load("[calibre]\nurl=u\n");
    writeFile(settings + ".tmp", "half");
    writeFile(settings + ".bak.tmp", "half");
    rememberNewUpdateCoOrds(1, 2);
    EXPECT_EQ(errorDetails.level, 0);
    EXPECT_EQ(readFile(settings), "[calibre]\nurl=u\n[update]\r\nx=1\r\ny=2\r\n");
    EXPECT_EQ(readFile(settings + ".bak"), "[calibre]\nurl=u\n");
    EXPECT_FALSE(exists(settings + ".tmp"));
    EXPECT_FALSE(exists(settings + ".bak.tmp"));
}

TEST_F(WriteBackTest, StartUpRemovesTheLeftoversOfAKilledWriteBackAndNothingElse)
{
    load("[calibre]\nurl=u\n");
    for (const char *name : {".tmp", ".bak.tmp", ".bak", ".other"})
        writeFile(settings + name, "x");
    removeWriteBackLeftovers();
    EXPECT_FALSE(exists(settings + ".tmp"));
    EXPECT_FALSE(exists(settings + ".bak.tmp"));
    EXPECT_TRUE(exists(settings + ".bak")) << "the backup is the owner's";
    EXPECT_TRUE(exists(settings + ".other"));
    EXPECT_EQ(readFile(settings), "[calibre]\nurl=u\n");
}

TEST_F(WriteBackTest, PermissionBitsAreKept)
{
    // A new file's mode is cut by the umask, so 0666 would become 0644 under a umask of 022 unless
    // the bits are set explicitly.
    for (mode_t mode : {0600, 0640, 0666}) {
        SCOPED_TRACE(mode);
        writeFile(settings, "[calibre]\nurl=u\n");
        // Sets the mode exactly, whatever the umask is; writeFile keeps the mode the file had in
        // the round before.
        chmod(settings.c_str(), mode);
        loadConfig();
        rememberNewUpdateCoOrds(1, 2);
        EXPECT_EQ(errorDetails.level, 0);
        EXPECT_EQ(modeOf(settings), mode);
        EXPECT_EQ(modeOf(settings + ".bak"), mode) << "the backup holds the password too";
    }
}

TEST_F(WriteBackTest, NextWriteBackReplacesTheBackup)
{
    load("[calibre]\nurl=u\n");
    rememberNewUpdateCoOrds(1, 2);
    std::string first = readFile(settings);
    // Records the lines of the section just appended, 4 and 5, so the second write-back replaces
    // them instead of adding another section. They then end in a bare line feed while the section
    // header keeps its CR LF.
    loadConfig();
    rememberNewUpdateCoOrds(3, 4);
    EXPECT_EQ(readFile(settings + ".bak"), first);
    EXPECT_EQ(readFile(settings), "[calibre]\nurl=u\n[update]\r\nx=3\ny=4\n");
}

// Tests run as root, so a read-only folder does not stop them: a folder at
// the name of a temporary file or of the backup makes the step fail instead.
TEST_F(WriteBackTest, FailuresWarnAndLeaveTheSettingsFile)
{
    const std::string before = "[calibre]\nurl=u\n";
    const std::string bak = settings + ".bak";
    const std::string renameWarning = "Error renaming configuration file " + settings + " to " + bak + ": ";
    struct Case {
        const char *name;
        std::string folderAt;  // made a folder (with a file in it) before the write-back
        std::string message;   // prefix of the warning
        // True where the failing step comes after the backup: the old file is saved first, and
        // only then is the new one written.
        bool backupMade;
    };
    for (const Case &c : {
             Case{"backup temporary cannot be created", settings + ".bak.tmp", renameWarning, false},
             Case{"backup cannot be replaced", bak, renameWarning, false},
             Case{"new file cannot be created", settings + ".tmp",
                  "Error opening configuration file " + settings + " for writing: ", true},
         }) {
        SCOPED_TRACE(c.name);
        // Clears the backup of the row before, so its presence afterwards says something about
        // this row.
        std::filesystem::remove_all(bak);
        load(before);
        std::filesystem::create_directory(c.folderAt);
        // A file inside keeps the folder from being removed the way an empty one could be, so the
        // obstacle holds throughout the write-back.
        writeFile(c.folderAt + "/keep", "");

        rememberNewUpdateCoOrds(7, 8);

        EXPECT_EQ(errorDetails.level, ERROR_WARNING);
        ASSERT_NE(errorDetails.text, nullptr);
        // Only the start is compared; what follows is the system's reason, which differs between
        // the rows.
        EXPECT_EQ(std::string(errorDetails.text).substr(0, c.message.size()), c.message);
        EXPECT_EQ(config.updateX, 7) << "the position is used for the rest of the run";
        EXPECT_EQ(config.updateY, 8);
        EXPECT_EQ(readFile(settings), before);
        EXPECT_TRUE(exists(c.folderAt + "/keep"));
        if (c.backupMade) {
            EXPECT_EQ(readFile(bak), before);
        } else if (c.folderAt != bak) {
            EXPECT_FALSE(exists(bak));
        }
        for (const std::string &temp : {settings + ".tmp", settings + ".bak.tmp"}) {
            // A temporary file made before the failure has to be gone again; the name taken by the
            // obstacle itself is left out.
            if (temp != c.folderAt) {
                EXPECT_FALSE(exists(temp)) << temp;
            }
        }

        std::filesystem::remove_all(c.folderAt);
        clearError();
    }
}

TEST_F(WriteBackTest, UnreadableSettingsWarnBeforeAnyChange)
{
    struct Case {
        const char *name;
        std::string path;
        std::string message;
    };
    std::string missing = dir.file("no-folder/tomewick.ini");
    for (const Case &c : {
             Case{"folder missing", missing,
                  "Error opening configuration file " + missing + ": No such file or directory"},
             Case{"a folder at the path", dir.file("folder.ini"),
                  "Error reading from configuration file " + dir.file("folder.ini") + ": Is a directory"},
         }) {
        SCOPED_TRACE(c.name);
        // In the second round the folder is there already, which create_directory reports as
        // false, not as an error.
        std::filesystem::create_directory(dir.file("folder.ini"));
        setenv("TOMEWICK_CONFIG", c.path.c_str(), 1);
        // The two rows fail at different steps: without its folder the file cannot be opened,
        // while a folder in its place opens for reading and fails at the first read. Neither gets
        // as far as a backup.
        rememberNewUpdateCoOrds(3, 4);
        EXPECT_EQ(errorDetails.level, ERROR_WARNING);
        EXPECT_STREQ(errorDetails.text, c.message.c_str());
        EXPECT_EQ(config.updateX, 3);
        EXPECT_FALSE(exists(c.path + ".bak"));
        clearError();
    }
}

// A file size limit just above the old content lets the backup through and
// stops the longer new content part way.
TEST_F(WriteBackTest, FailedWriteRemovesTheTemporary)
{
    const std::string before = "[calibre]\nurl=u\n";
    load(before);

    struct rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Lowers the soft limit alone, so it can be raised again. At 16 bytes the backup just fits,
    // while the new content needs 36.
    small.rlim_cur = before.size();
    // By default this signal ends the process; ignored, it lets the write fail with "File too
    // large", which the write-back can report.
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    rememberNewUpdateCoOrds(7, 8);
    // Lifted before the checks, because the limit holds for every file this process writes,
    // including a log that the test output goes to.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    EXPECT_STREQ(errorDetails.text,
                 ("Error writing to configuration file " + settings + ": File too large").c_str());
    EXPECT_EQ(readFile(settings), before);
    EXPECT_EQ(readFile(settings + ".bak"), before);
    EXPECT_FALSE(exists(settings + ".tmp"));
}

// ---- write-back while the storage is away ----

// The settings in a folder of their own, which a test takes away the way an
// unmount does and brings back.
class WriteBackAwayTest : public ConfigTest {
protected:
    void SetUp() override
    {
        // The base class must run first: it saves config and sets the variable, which is then
        // pointed at the path inside the folder.
        ConfigTest::SetUp();
        folder = dir.file("onboard");
        std::filesystem::create_directory(folder);
        settings = folder + "/tomewick.ini";
        setenv("TOMEWICK_CONFIG", settings.c_str(), 1);
        away = dir.file("onboard.away");
    }
    void TearDown() override
    {
        // Has to come before the base TearDown, which unsets TOMEWICK_CONFIG; after that the
        // write-back would go to the default path.
        writeBackPendingUpdateCoOrds(0);  // leaves nothing pending for the next test
        // The real pause returns before current is cleared, so the replacement can never run with
        // a null fixture.
        writeBackPause = realPause;
        current = nullptr;
        ConfigTest::TearDown();
    }

    // Renaming the whole folder makes every path below it fail with "No such file or directory",
    // and its content comes back unchanged.
    void takeAway() { ASSERT_EQ(rename(folder.c_str(), away.c_str()), 0); }
    void bringBack() { ASSERT_EQ(rename(away.c_str(), folder.c_str()), 0); }

    // The write-back's pauses on a clock of the test's own: each is recorded
    // and takes no time, and the storage returns once `storageBackAfter`
    // seconds of them have passed (never while it is negative).
    void fakeClock(int storageBackAfter)
    {
        current = this;
        returnAfter = storageBackAfter;
        // The hook is a plain function pointer, so the lambda may capture nothing and reaches the
        // fixture through the static current.
        writeBackPause = [](int32_t seconds) {
            current->pauses.push_back(seconds);
            current->elapsed += seconds;
            // Checked after the seconds are added, so with a value of 2 the folder returns during
            // the second pause of one second and the next attempt finds it.
            if (current->returnAfter >= 0 && current->elapsed >= current->returnAfter)
                rename(current->away.c_str(), current->folder.c_str());
        };
    }
    // The messages written while `action` ran, one per line, without stamps.
    std::vector<std::string> messagesOf(const std::function<void()> &action)
    {
        testing::internal::CaptureStderr();
        action();
        std::string text = testing::internal::GetCapturedStderr();
        std::vector<std::string> messages;
        // Anchored at the start, so only the stamp that leads a line is dropped and a date inside
        // a message would stay.
        std::regex stamp(std::string("^") + stampRegex);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            // A last line without a line feed still counts as a message.
            end = end == std::string::npos ? text.size() : end;
            messages.push_back(std::regex_replace(text.substr(at, end - at), stamp, ""));
            at = end + 1;
        }
        return messages;
    }

    const std::string before = "[calibre]\nurl=u\n[update]\nx=-1\ny=-1\ndelay=0\n";
    const std::string after = "[calibre]\nurl=u\n[update]\nx=7\ny=8\ndelay=0\n";
    std::string folder;
    std::string away;
    // Taken when the fixture is constructed, before fakeClock can put its own function there.
    void (*const realPause)(int32_t) = writeBackPause;
    static inline WriteBackAwayTest *current = nullptr;
    int returnAfter = -1;
    int elapsed = 0;
    std::vector<int32_t> pauses;
};

TEST_F(WriteBackAwayTest, WrittenOnceTheFolderIsBackWithTheLinesOfStartUp)
{
    load(before);
    takeAway();
    // The position counts for config at once, although the file cannot be opened. The failure
    // gives one warning and marks the position as pending.
    std::vector<std::string> first = messagesOf([&] { rememberNewUpdateCoOrds(7, 8); });
    EXPECT_EQ(first, std::vector<std::string>{"Error opening configuration file " + settings +
                                              ": No such file or directory"});
    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    EXPECT_TRUE(updateCoOrdsPending());
    EXPECT_EQ(config.updateX, 7);
    EXPECT_EQ(config.updateY, 8);
    EXPECT_EQ(config.updateXLine, 4);
    EXPECT_FALSE(exists(folder)) << "nothing may be made in the storage's place";

    fakeClock(2);
    // The attempts fall at 0, 1 and 2 seconds on the test's clock: the first two fail, the second
    // pause brings the folder back, and the third one writes. The bound of 10 is not used up.
    std::vector<std::string> retry = messagesOf([] { writeBackPendingUpdateCoOrds(10); });

    EXPECT_EQ(retry, std::vector<std::string>{"Wrote tap position x=7 y=8 to configuration file " + settings})
        << "the attempts while it is away are quiet";
    EXPECT_EQ(errorDetails.level, ERROR_INFO) << "the cycle did not fail after all";
    EXPECT_FALSE(updateCoOrdsPending());
    EXPECT_EQ(pauses, (std::vector<int32_t>{1, 1})) << "tried again once a second, and at once when back";
    EXPECT_EQ(readFile(settings), after);
    EXPECT_EQ(readFile(settings + ".bak"), before);
    EXPECT_FALSE(exists(settings + ".tmp"));
    EXPECT_FALSE(exists(settings + ".bak.tmp"));
    // The entries were replaced where they stood, so the recorded lines remain right for another
    // write-back.
    EXPECT_EQ(config.updateXLine, 4);
    EXPECT_EQ(config.updateYLine, 5);
}

TEST_F(WriteBackAwayTest, GivesUpAfterTheBoundAndStaysPendingForTheNextTime)
{
    load(before);
    takeAway();
    rememberNewUpdateCoOrds(7, 8);

    fakeClock(-1);
    // The bound itself still gets an attempt: with 2 there are two pauses and three tries before
    // the warning.
    std::vector<std::string> gaveUp = messagesOf([] { writeBackPendingUpdateCoOrds(2); });
    EXPECT_EQ(gaveUp, std::vector<std::string>{"Error: configuration file " + settings +
                                               " not back within 2 seconds; tap position x=7 y=8 kept for "
                                               "after the next refresh"});
    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    EXPECT_EQ(pauses, (std::vector<int32_t>{1, 1})) << "an attempt at 0, 1 and 2 seconds";
    EXPECT_TRUE(updateCoOrdsPending());
    EXPECT_FALSE(exists(folder));

    // The next refresh, with the storage back.
    bringBack();
    // A bound of 0 means a single attempt without any pause, which is enough as the folder is
    // back.
    writeBackPendingUpdateCoOrds(0);
    EXPECT_FALSE(updateCoOrdsPending());
    EXPECT_EQ(readFile(settings), after);
    EXPECT_EQ(readFile(settings + ".bak"), before);
}

TEST_F(WriteBackAwayTest, AFailureWithTheFileThereEndsTheWaitWithItsWarning)
{
    load(before);
    takeAway();
    rememberNewUpdateCoOrds(7, 8);
    bringBack();
    // A folder at the temporary's name makes the write fail while the settings file can be read,
    // so waiting would not help.
    std::filesystem::create_directory(settings + ".tmp");
    writeFile(settings + ".tmp/keep", "");

    fakeClock(-1);
    // The wait is only for a missing settings file. Any other failure ends it at the first attempt
    // and drops the position from pending, though config keeps it for this run.
    writeBackPendingUpdateCoOrds(10);
    EXPECT_TRUE(pauses.empty()) << "no waiting for it";
    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    EXPECT_EQ(std::string(errorDetails.text ? errorDetails.text : "")
                  .find("Error opening configuration file " + settings + " for writing: "),
              0u);
    EXPECT_FALSE(updateCoOrdsPending());
    EXPECT_EQ(readFile(settings), before);
}

TEST_F(WriteBackAwayTest, NothingPendingAfterAWriteBackThatSucceededOrFailedWithTheFileThere)
{
    load(before);
    rememberNewUpdateCoOrds(7, 8);
    EXPECT_FALSE(updateCoOrdsPending());
    // With nothing pending this call must do nothing, even with time allowed: no attempt, no
    // message and no new backup.
    writeBackPendingUpdateCoOrds(10);
    // A second write-back would have backed up the rewritten file.
    EXPECT_EQ(readFile(settings + ".bak"), before);
    EXPECT_EQ(errorDetails.level, 0);
    EXPECT_EQ(errorDetails.text, nullptr);

    // Puts the old content back and records its lines anew, so the second half fails because of
    // the blocked temporary alone.
    load(before);
    std::filesystem::create_directory(settings + ".tmp");
    rememberNewUpdateCoOrds(1, 2);
    EXPECT_EQ(errorDetails.level, ERROR_WARNING);
    EXPECT_FALSE(updateCoOrdsPending()) << "a failure with the file there is not waited for";
}

}  // namespace

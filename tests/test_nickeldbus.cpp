/*
 * Checks how the text and exit status of a dbus-send call are judged, and when the system bus
 * counts as missing. The first two tests feed in fixed texts of the kind dbus-send prints. The
 * last one depends on the environment, so it works with paths in a temporary directory and puts
 * the variable back when done. Each test walks a table and names the current row through
 * SCOPED_TRACE, so a failure tells which case it was.
 */
#include "nickeldbus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// The header line is stepped over and one type word with its value is taken. A string's value runs
// from its first quote to its last, so quotes inside it are kept, and a string without quotes is
// refused. The final line feed may be missing.
TEST(ParseReply, ReadsTheFirstValueOfDbusSendsOutput)
{
    const std::string head = "method return time=1797931024.919251 sender=:1.2 -> destination=:1.3 serial=5 "
                             "reply_serial=2\n";
    struct Case {
        const char *name;
        std::string output;
        bool parsed;
        const char *type;
        const char *value;
    } cases[] = {
        {"string", head + "   string \"ReadingView\"\n", true, "string", "ReadingView"},
        {"string with quotes and blanks inside", head + "   string \"a \"b\" c\"\n", true, "string", "a \"b\" c"},
        {"empty string", head + "   string \"\"\n", true, "string", ""},
        {"boolean", head + "   boolean true\n", true, "boolean", "true"},
        {"no line feed at the end", head + "   boolean false", true, "boolean", "false"},
        {"only the first of two values", head + "   int32 3\n   int32 4\n", true, "int32", "3"},
        {"a reply without a value", head, false, "", ""},
        {"an error", "Error org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable\n", false, "", ""},
        {"a string without its quotes", head + "   string ReadingView\n", false, "", ""},
        {"nothing", "", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string type, value;
        ASSERT_EQ(parseReply(c.output, type, value), c.parsed);
        // What type and value hold after a refusal is left open, so they are compared only after a
        // success.
        if (c.parsed) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(value, c.value);
        }
    }
}

// The exit status counts as well as the text: the same method return is accepted with 0 and
// refused with 1. An error name counts only right after the leading "Error " and only whole, so
// UnknownMethodX and a name later in the text both end as refused.
TEST(KeepaliveAnswer, TellsAMissingMethodFromAMissingServiceAndOtherErrors)
{
    const std::string done = "method return time=1797931024.919251 sender=:1.2 -> destination=:1.3 serial=5 "
                             "reply_serial=2\n";
    struct Case {
        const char *name;
        int status;
        bool timedOut;
        std::string output;
        KeepaliveAnswer answer;
    } cases[] = {
        {"accepted", 0, false, done, KeepaliveAnswer::accepted},
        {"no such method", 1, false,
         "Error org.freedesktop.DBus.Error.UnknownMethod: No such method 'ndbWifiKeepalive' in interface "
         "'com.github.shermp.nickeldbus' at object path '/nickeldbus' (signature 'b')\n",
         KeepaliveAnswer::unknownMethod},
        {"no such method, name alone", 1, false, "Error org.freedesktop.DBus.Error.UnknownMethod\n",
         KeepaliveAnswer::unknownMethod},
        {"no service", 1, false, "Error org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable\n",
         KeepaliveAnswer::absent},
        {"no owner", 1, false, "Error org.freedesktop.DBus.Error.NameHasNoOwner: no owner\n", KeepaliveAnswer::absent},
        {"refused", 1, false, "Error org.freedesktop.DBus.Error.Failed: refused\n", KeepaliveAnswer::refused},
        {"a longer name that starts alike", 1, false, "Error org.freedesktop.DBus.Error.UnknownMethodX: x\n",
         KeepaliveAnswer::refused},
        {"the name later in the text", 1, false,
         "Failed to open connection: org.freedesktop.DBus.Error.UnknownMethod\n", KeepaliveAnswer::refused},
        {"no bus", 1, false, "Failed to open connection to \"system\" message bus: No such file or directory\n",
         KeepaliveAnswer::refused},
        {"a return with a failed status", 1, false, done, KeepaliveAnswer::refused},
        {"killed at the deadline", -1, true, "", KeepaliveAnswer::unanswered},
        {"nothing", 1, false, "", KeepaliveAnswer::refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keepaliveAnswer(c.status, c.timedOut, c.output), c.answer);
    }
}

// True needs one plain unix:path address, with or without a guid, whose path does not exist. A
// list, an escape such as %6f, an abstract socket or tcp gives false.
TEST(SystemBusAbsent, OnlyForASingleSocketPathThatIsNotThere)
{
    TempDir dir;
    std::string socket = dir.file("bus");
    writeFile(socket, "");
    std::string gone = dir.file("gone");
    struct Case {
        const char *name;
        std::string address;
        bool absent;
    } cases[] = {
        {"a socket that is there", "unix:path=" + socket, false},
        {"one that is not", "unix:path=" + gone, true},
        {"with a guid", "unix:path=" + gone + ",guid=0123", true},
        {"several addresses", "unix:path=" + gone + ";unix:path=" + socket, false},
        {"escaped", "unix:path=" + dir.file("g%6fne"), false},
        {"abstract", "unix:abstract=/tmp/dbus-x", false},
        {"tcp", "tcp:host=127.0.0.1,port=1", false},
    };
    const char *saved = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because the setenv calls below may overwrite what getenv pointed to; afterwards saved
    // only tells whether the variable was set.
    std::string kept = saved != nullptr ? saved : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
        EXPECT_EQ(systemBusAbsent(), c.absent);
    }
    if (saved != nullptr)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace

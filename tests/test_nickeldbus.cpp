#include "nickeldbus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
        if (c.parsed) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(value, c.value);
        }
    }
}

}  // namespace

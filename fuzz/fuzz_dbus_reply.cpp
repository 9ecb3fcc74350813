// dbus-send's printed reply, as the NickelDBus client reads it; the same
// bytes as a settings file's name in the fatal toast and as a failing
// cycle's report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nickeldbus.h"
#include "toasts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string output(reinterpret_cast<const char *>(data), size);
    std::string type, value;
    if (parseReply(output, type, value) && type == "string" && value.size() + 2 > output.size())
        __builtin_trap();
    // Whatever the bytes, one of the answers, and never the method's absence
    // unless its error name leads the output.
    if (keepaliveAnswer(1, false, output) == KeepaliveAnswer::unknownMethod &&
        output.rfind("Error org.freedesktop.DBus.Error.UnknownMethod", 0) != 0)
        __builtin_trap();
    Toast toast = fatalToast(Failure::settingsUnreadable, output, false);
    if (toast.sub.size() > 200)
        __builtin_trap();
    FailureToasts toasts;
    for (time_t now = 0; now < 3; now++)
        (void)toasts.afterCycle(true, Failure::other, output.c_str(), now);
    return 0;
}

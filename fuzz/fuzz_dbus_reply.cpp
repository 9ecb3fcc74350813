// dbus-send's printed reply, as the NickelDBus client reads it.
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
    (void)failureInOwnersWords(output.c_str());
    (void)fatalToast(output.c_str());
    return 0;
}

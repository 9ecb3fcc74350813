// The downloaded-books records, read by the daemon's own loader from a file
// of the input's bytes: every whole record is loaded, in order, the trailing
// part of one ignored, and each is found in the set afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "files.h"
#include "handles.h"
#include "uuids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fd file(memfd_create("downloaded", MFD_CLOEXEC));
    if (!file || !writeAll(file.get(), data, size))
        abort();
    UuidList list = {0, 0, nullptr, nullptr, 0, 0};
    loadUUIDsDownloadedFrom(file.get(), "downloaded", &list);
    size_t records = size / sizeof(uuid_t);
    if (list.count != records || list.capacity != records)
        abort();
    for (size_t i = 0; i < records; i++) {
        if (memcmp(list.uuids[i], data + i * sizeof(uuid_t), sizeof(uuid_t)) != 0 ||
            uuidListContains(&list, data + i * sizeof(uuid_t)) != 1)
            abort();
    }
    // One more, as a download adds it: the list grows and still finds all.
    uuid_t extra;
    memset(extra, size > 0 ? data[0] ^ 0xff : 0, sizeof extra);
    pushUUID(&list, extra);
    if (list.count != records + 1 || uuidListContains(&list, extra) != 1)
        abort();
    freeUuidList(&list);
    return 0;
}

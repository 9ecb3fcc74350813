// The streaming metadata scan against jsmn's two passes: the same verdict on
// every input and, on an accepted one, the same UUIDs in the same order,
// whatever the pieces the text arrives in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jsmn_scan.h"
#include "uuids.h"

namespace {

bool sameList(const UuidList &a, const UuidList &b)
{
    return a.count == b.count && (a.count == 0 || memcmp(a.uuids, b.uuids, a.count * sizeof(uuid_t)) == 0);
}

void check(const char *text, size_t size, size_t piece, MetadataVerdict want, const UuidList &wantList)
{
    UuidList got = {0, 0, nullptr, nullptr, 0, 0};
    MetadataVerdict verdict;
    {
        MetadataScanner scanner(&got);
        for (size_t at = 0; at < size; at += piece)
            scanner.feed(text + at, size - at < piece ? size - at : piece);
        verdict = scanner.finish();
    }
    if (verdict != want || (want == MetadataVerdict::accepted && !sameList(got, wantList))) {
        fprintf(stderr, "pieces of %zu: verdict %d against %d, %u UUIDs against %u\n", piece,
                static_cast<int>(verdict), static_cast<int>(want), got.count, wantList.count);
        abort();
    }
    freeUuidList(&got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    UuidList want = {0, 0, nullptr, nullptr, 0, 0};
    MetadataVerdict verdict = scanMetadataWithJsmn(text, size, &want);

    // The whole text, single bytes, and pieces that fall everywhere else.
    const size_t pieces[] = {size > 0 ? size : 1, 1, 2, 3, 7, 64};
    for (size_t piece : pieces)
        check(text, size, piece, verdict, want);
    freeUuidList(&want);
    return 0;
}

#include "jsmn_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Lenient and without parent links: the mode whose verdicts the streaming
// scan keeps. Closing a container walks back over every earlier token, so
// this is quadratic in the tokens of a long text: tests and fuzzing feed
// it short ones.
#define JSMN_STATIC
#include <jsmn.h>

MetadataVerdict scanMetadataWithJsmn(const char *bytes, size_t size, UuidList *list)
{
    jsmn_parser parser;
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, bytes, size, nullptr, 0);
    if (count == JSMN_ERROR_PART)
        return MetadataVerdict::truncated;
    if (count < 0)
        return MetadataVerdict::invalid;
    if (count == 0)
        return MetadataVerdict::accepted;

    std::vector<jsmntok_t> tokens(static_cast<size_t>(count));
    jsmn_init(&parser);
    int filled = jsmn_parse(&parser, bytes, size, tokens.data(), static_cast<unsigned>(count));
    if (filled == JSMN_ERROR_NOMEM) {
        // Both passes allocate a token for the same bytes.
        fprintf(stderr, "jsmn's filling pass needed more than %d tokens\n", count);
        abort();
    }
    if (filled == JSMN_ERROR_PART)
        return MetadataVerdict::truncated;
    if (filled < 0)
        return MetadataVerdict::invalid;

    // The token after a "uuid" string is always its value: a string is parsed,
    // anything else is skipped, and neither is tested for being "uuid".
    for (int i = 0; i < filled; i++) {
        const jsmntok_t &key = tokens[static_cast<size_t>(i)];
        if (key.type != JSMN_STRING || key.end - key.start != 4 || memcmp(bytes + key.start, "uuid", 4) != 0)
            continue;
        i++;
        if (i >= filled || tokens[static_cast<size_t>(i)].type != JSMN_STRING)
            continue;
        const jsmntok_t &value = tokens[static_cast<size_t>(i)];
        std::string text(bytes + value.start, static_cast<size_t>(value.end - value.start));
        uuid_t uuid;
        if (uuid_parse(text.c_str(), uuid) == 0)
            pushUUID(list, uuid);
    }
    return MetadataVerdict::accepted;
}

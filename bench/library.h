// The fixture library of the benchmarks: Calibre-shaped metadata and
// downloaded-books records of any size, the same bytes in every harness.
#pragma once

#include <cstdint>
#include <string>
#include <uuid/uuid.h>

namespace benchlib {

// A distinct, random-looking version-4 UUID for each n.
inline void numbered(uint64_t n, uuid_t out)
{
    // Unsigned arithmetic wraps, so the bytes are the same on every platform. The + 1 keeps n = 0
    // from starting at zero, a state the shifts and multiplications below could never leave.
    uint64_t x = n * 0x9e3779b97f4a7c15ULL + 1;
    for (int i = 0; i < 16; i++) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        // The top byte is taken because a multiplication carries low bits upwards, which leaves
        // the highest ones the best mixed.
        out[i] = static_cast<unsigned char>(x >> 56);
    }
    // Fixes the version digit at 4 and keeps the low four bits: 0xab becomes 0x4b.
    out[6] = static_cast<unsigned char>((out[6] & 0x0f) | 0x40);
    // Sets the top two bits to the variant 10, so the byte falls in 0x80 to 0xbf: 0xff becomes
    // 0xbf.
    out[8] = static_cast<unsigned char>((out[8] & 0x3f) | 0x80);
}

inline std::string numberedText(uint64_t n)
{
    uuid_t u;
    numbered(n, u);
    // 36 characters and the terminating NUL that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

// One book as Calibre lays it out on the reader: about 1 KB of other keys
// around its "uuid", with nested objects and arrays.
inline std::string calibreBook(uint64_t n)
{
    std::string id = std::to_string(n);
    std::string b;
    b += "  {\n";
    b += "    \"application_id\": " + id + ",\n";
    b += "    \"author_sort\": \"Author, Some " + id + "\",\n";
    b += "    \"author_sort_map\": {\n      \"Some Author " + id + "\": \"Author, Some " + id + "\"\n    },\n";
    b += "    \"authors\": [\n      \"Some Author " + id + "\"\n    ],\n";
    b += "    \"book_producer\": null,\n";
    b += "    \"comments\": \"<div><p>A long description of book " + id + ", as the publisher wrote it, with "
         "<em>markup</em> and some more words to give it the length that real descriptions have. "
         "It goes on about the plot, the author and the reviews.</p></div>\",\n";
    b += "    \"cover\": null,\n";
    b += "    \"db_id\": null,\n";
    // Adding n to a ten-digit base keeps the number at 13 digits while n is below 9,000,000,000: n
    // = 5 gives 9781000000005.
    b += "    \"identifiers\": {\n      \"isbn\": \"978" + std::to_string(1000000000 + n) + "\",\n"
         "      \"calibre\": \"" + id + "\"\n    },\n";
    b += "    \"languages\": [\n      \"eng\"\n    ],\n";
    b += "    \"last_modified\": \"2023-05-01T12:34:56+00:00\",\n";
    b += "    \"lpath\": \"Some Author " + id + "/Title of Book " + id + " - Some Author " + id + ".epub\",\n";
    b += "    \"mime\": \"application/epub+zip\",\n";
    b += "    \"pubdate\": \"2001-01-01T00:00:00+00:00\",\n";
    b += "    \"publisher\": \"A Publishing House\",\n";
    b += "    \"rating\": null,\n";
    b += "    \"series\": \"A Series\",\n";
    b += "    \"series_index\": 3.0,\n";
    b += "    \"size\": " + std::to_string(250000 + n) + ",\n";
    b += "    \"tags\": [\n      \"Fiction\",\n      \"Adventure\"\n    ],\n";
    b += "    \"thumbnail\": null,\n";
    b += "    \"timestamp\": \"2023-05-01T12:34:56+00:00\",\n";
    b += "    \"title\": \"Title of Book " + id + "\",\n";
    b += "    \"title_sort\": \"Title of Book " + id + "\",\n";
    b += "    \"user_categories\": {},\n";
    b += "    \"user_metadata\": {},\n";
    // The last key, hence no comma after it; a reader has to get past all the nested values above
    // before it meets the UUID.
    b += "    \"uuid\": \"" + numberedText(n) + "\"\n";
    // Ends without comma or newline: the caller adds the separator, since only it knows whether
    // another book follows.
    b += "  }";
    return b;
}

}  // namespace benchlib

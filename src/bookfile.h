// The file a book becomes: the format chosen among its links and the
// destination's name on the reader's storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>
#include <libxml/xmlstring.h>

#include "books.h"
#include "handles.h"

struct KnownFormat {
    const char *mimeType;
    const char *extension;
};

// Most preferred first: the order of config.formats by default.
extern const KnownFormat knownFormats[6];

// The other types a Calibre server offers and the extensions their files are
// saved with; a type in neither table is saved with "___".
extern const KnownFormat otherFileTypes[16];

// The href of the most preferred link by config.formats (the first in the
// feed among equals), the extension through `extension`. Without one of
// those, the first link of a type in either table; without that, a level-2
// warning, the first link and "___". Null when the book has no link.
// With `kepubFirst`: true when the link chosen is an EPUB and config.formats
// names "kepub" before any format the book lists (a Calibre server serves a
// book's KEPUB without listing it), false otherwise.
const xmlChar *chooseBestFormat(const Book *book, const char **extension, bool *kepubFirst = nullptr);

// The extension a KEPUB is saved with: Nickel reads a file as KEPUB only by it.
inline constexpr const char *kepubExtension = "kepub.epub";

// The address of a book's KEPUB on a Calibre server, from its EPUB link
// "<prefix>/get/epub/<id>/<library>[?query]": "<prefix>/get/kepub/<id>/<library>[?query]".
// Empty when `href` has not that shape (another server: nothing is guessed).
std::string kepubHref(const char *href);

// Replaces, from `text` to its end, the characters that file names on the
// reader cannot hold: " * / : < > ? \ | and the control characters, C0, DEL
// and C1 (U+0080 to U+009F in UTF-8). Each is one character and becomes one
// `replacement`, so a C1 control's two bytes shorten the text by one.
void replaceNonFileCharacters(char *text, char replacement);

// A download's destination: config.booksdir "/" author "/" title ["(copy)"] "." extension.
struct BookPath {
    CText path;
    size_t folderLength;  // path[0, folderLength) is the author folder
};

// Builds the destination with each component made fit for the reader's FAT
// storage: invalid UTF-8 and unsafe characters replaced, blanks at both ends
// trimmed, leading dots replaced, trailing dots of the folder removed, at most 255 bytes cut
// on a UTF-8 boundary (the extension and the " (copy)" suffix kept); a name
// that this empties becomes "_" (so "." and ".." stay inside booksdir); an
// empty author puts the file into booksdir itself. `copy` 1 has no suffix.
BookPath buildBookPath(const char *author, const char *title, const char *extension, unsigned copy);

// The destination of `book` saved with `extension`: buildBookPath of its
// author and title, "Unknown" and "Untitled" standing for none (and for an
// empty title, which would make a hidden file).
BookPath bookDestination(const Book *book, const char *extension, unsigned copy);

// The numbered copies of one name (copy 1 is the plain name) found on the
// storage in this cycle. Each name is probed once a cycle and each copy's
// bytes are read at most once, for their digest: a fetched book is compared
// only with the copies of its size and digest, so n books of one name cost
// n probes and n digests, not n squared of each.
class NameFamily {
public:
    // The lowest copy number not yet found taken.
    unsigned next() const { return next_; }
    // True when `destination`, copy next(), is taken; it then joins the family.
    bool taken(const BookPath &destination);
    // The copy that holds the bytes of the file `fetched`, or null.
    const BookPath *holding(const char *fetched);

private:
    struct Size {
        std::vector<size_t> undigested;  // into copies_
        std::unordered_multimap<uint64_t, size_t> byDigest;
    };
    unsigned next_ = 1;
    std::vector<BookPath> copies_;
    std::unordered_map<off_t, Size> sizes_;
};

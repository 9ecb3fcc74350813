#include "bookfile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <strings.h>
#include <utility>

#include "config.h"
#include "error.h"
#include "files.h"
#include "memory.h"
#include "xml.h"

const KnownFormat knownFormats[6] = {
    {"application/x-cbr", "cbr"},
    {"application/x-cbz", "cbz"},
    {"application/epub+zip", "epub"},
    {"application/x-mobipocket-ebook", "mobi"},
    {"application/pdf", "pdf"},
    {"text/rtf", "rtf"},
};

// The other types a Calibre server offers, with the extension their files
// need to be opened (Nickel tells a kepub by ".kepub.epub"). A format's name
// in config.formats is its extension's first word.
const KnownFormat otherFileTypes[16] = {
    {"application/rtf", "rtf"},
    {"application/kepub+zip", "kepub.epub"},
    {"application/x-mobi8-ebook", "azw3"},
    {"application/vnd.amazon.ebook", "azw"},
    {"text/plain", "txt"},
    {"text/html", "html"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"text/fb2+xml", "fb2"},
    {"application/x-fictionbook+xml", "fb2"},
    {"application/x-cb7", "cb7"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/ereader", "pdb"},
    {"application/x-sony-bbeb", "lrf"},
    {"image/vnd.djvu", "djvu"},
    {"application/vnd.ms-htmlhelp", "chm"},
    {"application/zip", "zip"},
};

namespace {

const KnownFormat *fileTypeOf(const xmlChar *type)
{
    if (type == nullptr)
        return nullptr;
    for (const KnownFormat &known : knownFormats) {
        if (strcmp(asChars(type), known.mimeType) == 0)
            return &known;
    }
    for (const KnownFormat &known : otherFileTypes) {
        if (strcmp(asChars(type), known.mimeType) == 0)
            return &known;
    }
    return nullptr;
}

// True when `extension` is the format `name` (its first word: "kepub" for
// "kepub.epub"), compared without regard to case.
bool isFormat(const char *extension, const char *name, size_t length)
{
    size_t word = strcspn(extension, ".");
    return word == length && strncasecmp(extension, name, length) == 0;
}

}  // namespace

const xmlChar *chooseBestFormat(const Book *book, const char **extension, bool *kepubFirst)
{
    *extension = "___";
    bool kepubNamed = false;
    // True when the link chosen is an EPUB and "kepub" came first.
    auto chosen = [&](const KnownFormat *known) {
        if (kepubFirst != nullptr)
            *kepubFirst = kepubNamed && strcmp(known->extension, "epub") == 0;
    };
    if (kepubFirst != nullptr)
        *kepubFirst = false;
    if (book->linkCount == 0)
        return nullptr;
    // The owner's order of preference, then the first link of a type that
    // has an extension, and only then the first link as it is.
    const char *formats = config.formats != nullptr ? config.formats : defaultFormats;
    for (const char *name = formats; *name != '\0';) {
        name += strspn(name, " ,");
        size_t length = strcspn(name, " ,");
        for (unsigned l = 0; length > 0 && l < book->linkCount; l++) {
            const KnownFormat *known = fileTypeOf(book->links[l].type);
            if (known != nullptr && isFormat(known->extension, name, length)) {
                *extension = known->extension;
                chosen(known);
                return book->links[l].href;
            }
        }
        if (length > 0 && isFormat("kepub", name, length))
            kepubNamed = true;
        name += length;
    }
    for (unsigned l = 0; l < book->linkCount; l++) {
        if (const KnownFormat *known = fileTypeOf(book->links[l].type)) {
            *extension = known->extension;
            chosen(known);
            return book->links[l].href;
        }
    }
    const xmlChar *type = book->links[0].type;
    throwError(ERROR_WARNING, "No recognised formats detected, downloading %s anyway",
               type != nullptr ? visibleText(asChars(type)).c_str() : "(null)");
    return book->links[0].href;
}

std::string kepubHref(const char *href)
{
    std::string link(href != nullptr ? href : "");
    size_t end = link.find_first_of("?#");
    std::string path = link.substr(0, end);
    // The last four segments of the path: "get", "epub", the id, the library.
    size_t slashes[4];
    size_t at = path.size();
    for (size_t &slash : slashes) {
        if (at == 0 || (slash = path.rfind('/', at - 1)) == std::string::npos)
            return "";
        at = slash;
    }
    auto segment = [&path, &slashes](int i) {
        size_t from = slashes[i] + 1;
        size_t to = i == 0 ? path.size() : slashes[i - 1];
        return path.substr(from, to - from);
    };
    std::string library = segment(0), id = segment(1);
    if (library.empty() || id.empty() || strspn(id.c_str(), "0123456789") != id.size() ||
        strcasecmp(segment(2).c_str(), "epub") != 0 || segment(3) != "get")
        return "";
    return path.substr(0, slashes[2] + 1) + "kepub" + path.substr(slashes[1]) +
           (end == std::string::npos ? "" : link.substr(end));
}

void replaceNonFileCharacters(char *text, char replacement)
{
    char *out = text;
    for (; *text != '\0'; text++) {
        unsigned char c = static_cast<unsigned char>(*text);
        auto next = static_cast<unsigned char>(text[1]);
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            *out++ = replacement;
            text++;
        } else if (c < 0x20 || c == 0x7F || strchr("\"*/:<>?\\|", c) != nullptr) {
            *out++ = replacement;
        } else {
            *out++ = *text;
        }
    }
    *out = '\0';
}

namespace {

// Catalogue text made into a name that FAT holds and Nickel shows, at most
// `room` bytes: invalid UTF-8 and unsafe characters replaced, blanks at both
// ends trimmed, leading dots replaced (a hidden file, or the firmware's own
// ".kobo"). A `whole` component also loses its trailing dots: FAT strips them,
// so the folder made would not be the one asked for (a title is followed by
// its extension). A text that these rules empty becomes "_"; an empty text
// stays empty.
std::string fitName(const char *text, size_t room, bool whole)
{
    std::string name(text);
    if (name.empty())
        return name;
    replaceInvalidUtf8(name, '_');
    replaceNonFileCharacters(name.data(), '_');
    name.resize(strlen(name.c_str()));
    size_t first = name.find_first_not_of(' ');
    name.erase(0, first == std::string::npos ? name.size() : first);
    name.resize(utf8Cut(name.data(), name.size(), room));
    size_t last = name.find_last_not_of(whole ? ". " : " ");
    name.resize(last == std::string::npos ? 0 : last + 1);
    for (size_t i = 0; i < name.size() && name[i] == '.'; i++)
        name[i] = '_';
    return name.empty() ? "_" : name;
}

}  // namespace

BookPath buildBookPath(const char *author, const char *title, const char *extension, unsigned copy)
{
    char suffix[16] = "";
    if (copy > 1)
        snprintf(suffix, sizeof suffix, " (%u)", copy);
    size_t suffixLength = strlen(suffix);
    size_t extensionLength = strlen(extension);
    std::string folder = fitName(author, maxNameBytes, true);
    std::string name = fitName(title, maxNameBytes - suffixLength - 1 - extensionLength, false);

    size_t dirLength = strlen(config.booksdir);
    size_t total = dirLength + 1 + folder.size() + 1 + name.size() + suffixLength + 1 + extensionLength + 1;
    CText path(static_cast<char *>(mallocOrDie(static_cast<int32_t>(total))));
    char *at = path.get();
    memcpy(at, config.booksdir, dirLength);
    at += dirLength;
    *at++ = '/';
    memcpy(at, folder.data(), folder.size());
    at += folder.size();
    size_t folderLength = static_cast<size_t>(at - path.get());
    *at++ = '/';
    memcpy(at, name.data(), name.size());
    at += name.size();
    memcpy(at, suffix, suffixLength);
    at += suffixLength;
    *at++ = '.';
    memcpy(at, extension, extensionLength + 1);
    return {std::move(path), folderLength};
}

BookPath bookDestination(const Book *book, const char *extension, unsigned copy)
{
    // Substitutes, so a book without them still has a folder and a name; an
    // empty title would make a hidden file.
    const char *author = book->author != nullptr ? asChars(book->author) : "Unknown";
    const char *title = book->title != nullptr && book->title[0] != '\0' ? asChars(book->title) : "Untitled";
    return buildBookPath(author, title, extension, copy);
}

bool NameFamily::taken(const BookPath &destination)
{
    const char *path = destination.path.get();
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    next_++;
    // Only a regular file (or a link to one) can hold a book's bytes.
    if (!S_ISREG(st.st_mode) && (stat(path, &st) != 0 || !S_ISREG(st.st_mode)))
        return true;
    CText copy(static_cast<char *>(mallocOrDie(static_cast<int32_t>(strlen(path) + 1))));
    memcpy(copy.get(), path, strlen(path) + 1);
    copies_.push_back({std::move(copy), destination.folderLength});
    sizes_[st.st_size].undigested.push_back(copies_.size() - 1);
    return true;
}

const BookPath *NameFamily::holding(const char *fetched)
{
    struct stat st;
    uint64_t digest = 0;
    if (stat(fetched, &st) != 0)
        return nullptr;
    auto size = sizes_.find(st.st_size);
    if (size == sizes_.end() || !fileDigest(fetched, &digest))
        return nullptr;
    for (size_t index : size->second.undigested) {
        uint64_t other = 0;
        if (fileDigest(copies_[index].path.get(), &other))
            size->second.byDigest.emplace(other, index);
    }
    size->second.undigested.clear();
    auto candidates = size->second.byDigest.equal_range(digest);
    for (auto candidate = candidates.first; candidate != candidates.second; ++candidate) {
        const BookPath &copy = copies_[candidate->second];
        if (sameContent(fetched, copy.path.get()))
            return &copy;
    }
    return nullptr;
}

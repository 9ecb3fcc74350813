// Owning handles for libxml2's objects, malloc'd texts, FILE streams and
// file descriptors: an abandoned cycle (ErrorJump) then releases exactly what
// was held at the moment of the report. libcurl's handles are held in
// curl.cpp and feed.cpp; ini.cpp keeps a FILE owner of its own so that it
// needs no libxml2 headers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

struct FreeXmlDoc {
    void operator()(xmlDoc *doc) const noexcept { xmlFreeDoc(doc); }
};
struct FreeXPathContext {
    void operator()(xmlXPathContext *ctx) const noexcept { xmlXPathFreeContext(ctx); }
};
struct FreeXPathObject {
    void operator()(xmlXPathObject *obj) const noexcept { xmlXPathFreeObject(obj); }
};
struct FreeParserCtxt {
    void operator()(xmlParserCtxt *ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};
struct FreeXmlText {
    void operator()(xmlChar *text) const noexcept { xmlFree(text); }
};
struct FreeCText {
    void operator()(char *text) const noexcept { free(text); }
};
struct CloseFile {
    void operator()(FILE *file) const noexcept { fclose(file); }
};

using XmlDoc = std::unique_ptr<xmlDoc, FreeXmlDoc>;
using XPathContext = std::unique_ptr<xmlXPathContext, FreeXPathContext>;
using XPathObject = std::unique_ptr<xmlXPathObject, FreeXPathObject>;
using ParserCtxt = std::unique_ptr<xmlParserCtxt, FreeParserCtxt>;
using XmlText = std::unique_ptr<xmlChar, FreeXmlText>;  // texts from libxml2
using CText = std::unique_ptr<char, FreeCText>;         // texts from malloc
using FileStream = std::unique_ptr<FILE, CloseFile>;

// A file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline const char *asChars(const xmlChar *text) { return reinterpret_cast<const char *>(text); }
inline const xmlChar *asXml(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

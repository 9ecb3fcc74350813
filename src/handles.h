// Owners of the C handles that know no library: file descriptors, malloc'd
// texts and FILE streams. An abandoned cycle (ErrorJump) then releases
// exactly what was held at the moment of the report. libxml2's owners are in
// xmlhandles.h, libcurl's in curlhandles.h.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

struct FreeCText {
    void operator()(char *text) const noexcept { free(text); }
};
struct CloseFile {
    void operator()(FILE *file) const noexcept { fclose(file); }
};

using CText = std::unique_ptr<char, FreeCText>;  // texts from malloc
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
    // Closes the descriptor now, for the caller that must know: close() can
    // report a failed write-back of delayed data. False with errno set; the
    // descriptor is released either way (EBADF when none was held).
    bool close() { return ::close(release()) == 0; }

private:
    int fd_ = -1;
};

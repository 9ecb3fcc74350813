// What the tests of the pipe and the touch device share: input events as
// bytes, a FIFO that stands for the pipe or the device, and a fixture that
// bounds a blocked test and resets the settings they read.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "support.h"

constexpr size_t eventSize = sizeof(struct input_event);

struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

inline bool operator==(const Event &a, const Event &b)
{
    return a.type == b.type && a.code == b.code && a.value == b.value;
}

inline void PrintTo(const Event &e, std::ostream *os)
{
    *os << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}

inline std::string encode(const std::vector<Event> &events)
{
    std::string bytes;
    for (const Event &e : events) {
        struct input_event raw;
        memset(&raw, 0, sizeof raw);
        raw.type = e.type;
        raw.code = e.code;
        raw.value = e.value;
        bytes.append(reinterpret_cast<const char *>(&raw), sizeof raw);
    }
    return bytes;
}

inline std::vector<struct input_event> decode(const std::string &bytes)
{
    std::vector<struct input_event> events(bytes.size() / eventSize);
    memcpy(events.data(), bytes.data(), events.size() * eventSize);
    return events;
}

inline Event plain(const struct input_event &raw) { return {raw.type, raw.code, raw.value}; }

// One whole report as the touch device sends it.
inline std::vector<Event> report(int32_t x, int32_t y, int32_t touch)
{
    return {{EV_ABS, ABS_X, x},
            {EV_ABS, ABS_Y, y},
            {EV_ABS, ABS_PRESSURE, touch ? 80 : 0},
            {EV_KEY, BTN_TOUCH, touch},
            {EV_SYN, SYN_REPORT, 0}};
}

inline std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A report past the one under test, which must stay unread.
inline std::vector<Event> sentinel() { return report(-7, -7, 1); }

// A FIFO that the test holds open for reading and writing, so the code under
// test can open either end without blocking and reopen it as often as it likes;
// whatever it leaves unread (or writes) stays in the FIFO for the test to see.
class Fifo {
public:
    explicit Fifo(std::string path) : path_(std::move(path))
    {
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK);
        if (fd_ < 0)
            throw std::runtime_error("opening the FIFO failed");
    }
    ~Fifo() { close(fd_); }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    const char *path() const { return path_.c_str(); }
    void put(const std::string &bytes) const
    {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything in the FIFO now, without waiting.
    std::string drain() const
    {
        std::string all;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return all;
            all.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// A fault in the code under test would leave it blocked on a FIFO for ever;
// the alarm turns that into a failed test. A death-test child does not inherit
// the alarm, so it arms its own.
#define WITHIN_DEADLINE(statement) \
    {                              \
        alarm(5);                  \
        statement;                 \
    }

class DeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        alarm(30);
        timestampPath = dir.file("lastupdated");
        config.timestampfile = timestampPath.c_str();
        config.updateX = -1;
        config.updateY = -1;
        config.updateXLine = -1;
        config.updateYLine = -1;
        config.delay = 0;
    }
    void TearDown() override
    {
        alarm(0);
        config.timestampfile = "/etc/tomewick/lastupdated";
    }

    testsupport::TempDir dir;
    std::string timestampPath;
};

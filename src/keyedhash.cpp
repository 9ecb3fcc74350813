#include "keyedhash.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// 16 bytes from the kernel; false when it has none to give.
bool kernelRandom(unsigned char *bytes)
{
    // Non-blocking: early in a boot the pool may not be ready, and a
    // start-up must not wait for it.
    for (;;) {
        ssize_t n = getrandom(bytes, 16, GRND_NONBLOCK);
        if (n == 16)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        break;  // an old kernel without the call, or a pool not ready yet
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t filled = 0;
    while (filled < 16) {
        ssize_t n = read(fd, bytes + filled, 16 - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<size_t>(n);
    }
    close(fd);
    return filled == 16;
}

uint64_t mix64(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

constexpr uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }

uint64_t littleEndian(const unsigned char *bytes)
{
    uint64_t word = 0;
    for (int i = 7; i >= 0; i--)
        word = word << 8 | bytes[i];
    return word;
}

}  // namespace

// Drawn once, at the first use, and never fails: without the kernel's bytes
// the clocks, the process id and the addresses that address-space
// randomisation moves still differ from run to run.
const KeyedHasher::Key &KeyedHasher::processKey()
{
    static const Key key = [] {
        unsigned char bytes[16];
        Key k;
        if (kernelRandom(bytes)) {
            memcpy(&k.k0, bytes, 8);
            memcpy(&k.k1, bytes + 8, 8);
            return k;
        }
        timespec now{}, up{};
        clock_gettime(CLOCK_REALTIME, &now);
        clock_gettime(CLOCK_MONOTONIC, &up);
        uint64_t wall = static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
        uint64_t boot = static_cast<uint64_t>(up.tv_sec) * 1000000000ULL + static_cast<uint64_t>(up.tv_nsec);
        k.k0 = mix64(wall ^ static_cast<uint64_t>(getpid()) << 40);
        k.k1 = mix64(boot ^ reinterpret_cast<uintptr_t>(&now) ^ reinterpret_cast<uintptr_t>(&kernelRandom));
        return k;
    }();
    return key;
}

KeyedHasher::KeyedHasher() : KeyedHasher(processKey()) {}

KeyedHasher::KeyedHasher(const unsigned char key[16]) : KeyedHasher(Key{littleEndian(key), littleEndian(key + 8)}) {}

KeyedHasher::KeyedHasher(const Key &key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL), v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL), v3_(key.k1 ^ 0x7465646279746573ULL)
{
}

void KeyedHasher::round()
{
    v0_ += v1_;
    v1_ = rotl(v1_, 13) ^ v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17) ^ v2_;
    v2_ = rotl(v2_, 32);
}

void KeyedHasher::mixWord(uint64_t word)
{
    v3_ ^= word;
    round();
    round();
    v0_ ^= word;
}

void KeyedHasher::absorb(const void *data, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    total_ += size;
    while (size > 0 && held_ > 0 && held_ < 8) {
        tail_[held_++] = *bytes++;
        size--;
    }
    if (held_ == 8) {
        mixWord(littleEndian(tail_));
        held_ = 0;
    }
    for (; size >= 8; bytes += 8, size -= 8)
        mixWord(littleEndian(bytes));
    memcpy(tail_, bytes, size);
    held_ += size;
}

uint64_t KeyedHasher::finish()
{
    unsigned char last[8] = {};
    memcpy(last, tail_, held_);
    last[7] = static_cast<unsigned char>(total_);
    mixWord(littleEndian(last));
    v2_ ^= 0xff;
    for (int i = 0; i < 4; i++)
        round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
}

uint64_t keyedHash(const void *data, size_t size)
{
    KeyedHasher hasher;
    hasher.absorb(data, size);
    return hasher.finish();
}

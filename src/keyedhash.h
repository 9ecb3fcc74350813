// SipHash-2-4 under one secret key drawn per process: a hash that whoever
// chooses the input (a catalogue, a server's bodies) cannot aim at one slot
// or one digest. Knows nothing of the product.
#pragma once

#include <cstddef>
#include <cstdint>

// SipHash-2-4 of `size` bytes under the process's key.
uint64_t keyedHash(const void *data, size_t size);

// The same hash over bytes that arrive in pieces: absorb() each piece in
// order, then finish() once; equal to keyedHash() of the pieces joined.
class KeyedHasher {
public:
    // Under the process's key: 16 bytes from the kernel, drawn at the first
    // use; where the kernel has none, what differs from run to run.
    KeyedHasher();
    // Under the given 16-byte key instead (the published test vectors).
    explicit KeyedHasher(const unsigned char key[16]);

    void absorb(const void *data, size_t size);
    uint64_t finish();

private:
    struct Key {
        uint64_t k0, k1;
    };
    static const Key &processKey();
    explicit KeyedHasher(const Key &key);
    void round();
    void mixWord(uint64_t word);

    uint64_t v0_, v1_, v2_, v3_;
    unsigned char tail_[8] = {};
    size_t held_ = 0;     // bytes in tail_
    uint64_t total_ = 0;  // bytes absorbed
};

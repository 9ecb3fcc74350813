/*
 * Checks that a keyed 64-bit hash gives the same value however its input is cut. One helper builds
 * counting bytes, another feeds them to a KeyedHasher in pieces, and the tests compare the results
 * with SipHash-2-4 vectors and with the one-call keyedHash.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "keyedhash.h"

namespace {

const unsigned char testKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

uint64_t underTestKey(const std::vector<unsigned char> &bytes, size_t piece)
{
    KeyedHasher hasher(testKey);
    // The last piece is cut to what remains: 15 bytes in pieces of 8 go in as 8 and 7. With no
    // bytes the loop never runs, so finish() must also work without any absorb().
    for (size_t at = 0; at < bytes.size(); at += piece)
        hasher.absorb(bytes.data() + at, std::min(piece, bytes.size() - at));
    return hasher.finish();
}

std::vector<unsigned char> counting(size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

}  // namespace

// The reference vectors of SipHash-2-4 (key 00..0f, message 00..n-1), fed
// whole and in pieces of every size that cuts a word.
TEST(KeyedHash, MatchesTheReferenceVectorsInAnyPieces)
{
    const std::vector<std::pair<size_t, uint64_t>> vectors = {
        {0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
    for (const auto &[length, expected] : vectors) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> bytes = counting(length);
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{64}})
            EXPECT_EQ(underTestKey(bytes, piece), expected) << "pieces of " << piece;
    }
}

TEST(KeyedHash, TheProcessKeyIsOneKey)
{
    std::vector<unsigned char> bytes = counting(100);
    KeyedHasher pieces;
    pieces.absorb(bytes.data(), 33);
    pieces.absorb(bytes.data() + 33, 67);
    EXPECT_EQ(pieces.finish(), keyedHash(bytes.data(), bytes.size()));
    EXPECT_NE(keyedHash(bytes.data(), 15), underTestKey(counting(15), 15)) << "the key is drawn, not fixed";
}

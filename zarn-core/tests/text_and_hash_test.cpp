/*
 * Checks edit distance, lower-casing and SipHash against fixed expected values. The text tests mix
 * ASCII with multi-byte characters. The hash tests pass a message to write and read the digest
 * with finish: known vectors pin the digest, and the last test pins that cutting a message into
 * several writes leaves it unchanged.
 */
#include "zarn_core/siphash.hpp"
#include "zarn_core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> counting_bytes(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<unsigned char>(i);
    }
    return v;
}

// A byte count would give 2 for é against e, as é takes two bytes in UTF-8. Swapped neighbours
// cost two edits, as raeder against reader shows.
TEST(Levenshtein, CountsCharactersNotBytes) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t d;
    };
    const Case cases[] = {
        {"", "", 0},
        {"", "abc", 3},
        {"kitten", "sitting", 3},
        {"raeder", "reader", 2},
        {"read", "reader", 2},
        {"read", "reads", 1},
        {"Strng", "String", 1},
        {"Organisation", "Organization", 1},
        {"é", "e", 1},
        {"naïve", "naive", 1},
        {"日本", "日本語", 1},
        {"abc", "abc", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarn_core::text::levenshtein(c.a, c.b), c.d) << c.a << " / " << c.b;
        // The distance must be symmetric: an insertion one way is a deletion the other way.
        EXPECT_EQ(zarn_core::text::levenshtein(c.b, c.a), c.d) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(zarn_core::text::is_close("rol", "role"));
    EXPECT_FALSE(zarn_core::text::is_close("xyz", "role"));
}

TEST(Lowercase, UnicodeAndAscii) {
    EXPECT_EQ(zarn_core::text::to_lower("INT"), "int");
    EXPECT_EQ(zarn_core::text::to_lower("ÉCOLE"), "école");
    // The ASCII variant leaves É as it is and lowers the rest.
    EXPECT_EQ(zarn_core::text::ascii_lower("ÉCOLE"), "École");
    EXPECT_EQ(zarn_core::text::ascii_lower("Repository"), "repository");
}

template <class H>
std::uint64_t hash_bytes(const std::vector<unsigned char>& m, std::uint64_t k0, std::uint64_t k1) {
    H h(k0, k1);
    h.write(m.data(), m.size());
    return h.finish();
}

// Reference vectors of the SipHash paper: key 00..0f, message 00..(n-1). They check the shared round
// and padding code that the 1-3 variant uses too.
TEST(SipHash, ReferenceVectors24) {
    // Each half is eight key bytes read little-endian, so 00 to 07 become 0x0706050403020100.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(hash_bytes<zarn_core::SipHasher24>(counting_bytes(0), k0, k1), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(hash_bytes<zarn_core::SipHasher24>(counting_bytes(1), k0, k1), 0x74f839c593dc67fdULL);
    EXPECT_EQ(hash_bytes<zarn_core::SipHasher24>(counting_bytes(2), k0, k1), 0x0d6c8009d9a94f5aULL);
    EXPECT_EQ(hash_bytes<zarn_core::SipHasher24>(counting_bytes(3), k0, k1), 0x85676696d7fb7e2dULL);
    EXPECT_EQ(hash_bytes<zarn_core::SipHasher24>(counting_bytes(15), k0, k1), 0xa129ca6149be45e5ULL);
}

// SipHash-1-3 with the zero key, as used for content hashes.
TEST(SipHash, ZeroKeyVectors13) {
    struct Case {
        std::vector<unsigned char> msg;
        std::uint64_t expected;
    };
    // SipHash consumes 8-byte words, so these lengths cover a lone partial word, whole words
    // without a tail, and one word plus seven bytes.
    const Case cases[] = {
        {counting_bytes(1), 0x68a914128e01e473ULL}, {counting_bytes(7), 0x2f098ab0c751325aULL},
        {counting_bytes(8), 0xead411e67ebe2eeaULL}, {counting_bytes(15), 0xf30eb725bb91c9eaULL},
        {{'a', 'b', 'c'}, 0xc03bc3a0042630f2ULL},   {counting_bytes(64), 0x75e05fd5bbc870c6ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_bytes<zarn_core::SipHasher13>(c.msg, 0, 0), c.expected) << c.msg.size();
    }
}

TEST(SipHash, SplitWritesEqualOneWrite) {
    const auto m = counting_bytes(37);
    zarn_core::SipHasher13 a;
    a.write(m.data(), m.size());
    zarn_core::SipHasher13 b;
    b.write(m.data(), 5);
    // The cuts fall at 5 and 25, neither a multiple of 8, so leftover bytes must carry over
    // between writes.
    b.write(m.data() + 5, 20);
    b.write(m.data() + 25, 12);
    EXPECT_EQ(a.finish(), b.finish());
}

} // namespace

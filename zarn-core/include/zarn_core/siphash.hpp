#pragma once

// SipHash-1-3 (one compression round per 8-byte word, three finalisation rounds). Used with both keys
// zero wherever a hash must be the same in every run and process (static facts, table names).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarn_core {

template <int CRounds, int DRounds> class BasicSipHasher {
public:
    explicit BasicSipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL), v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    // Whole 8-byte words go straight to the compression; only a partial word waits in the tail.
    void write(const void* data, std::size_t len) {
        const auto* p = static_cast<const unsigned char*>(data);
        total_ += len;
        for (; ntail_ != 0 && len > 0; --len) {
            take_byte(*p++);
        }
        for (; len >= 8; p += 8, len -= 8) {
            std::uint64_t m = 0;
            for (int i = 0; i < 8; ++i) {
                m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
            }
            compress(m);
        }
        for (; len > 0; --len) {
            take_byte(*p++);
        }
    }
    void write(std::string_view s) { write(s.data(), s.size()); }
    void write_u8(std::uint8_t v) { write(&v, 1); }
    void write_u64(std::uint64_t v) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<unsigned char>(v >> (8 * i));
        }
        write(b, 8);
    }
    void write_i64(std::int64_t v) { write_u64(static_cast<std::uint64_t>(v)); }

    // The 64-bit hash of everything written so far; the hasher can keep being written afterwards.
    [[nodiscard]] std::uint64_t finish() const {
        std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
        const std::uint64_t b = (static_cast<std::uint64_t>(total_ & 0xff) << 56) | tail_;
        v3 ^= b;
        for (int i = 0; i < CRounds; ++i) {
            round(v0, v1, v2, v3);
        }
        v0 ^= b;
        v2 ^= 0xff;
        for (int i = 0; i < DRounds; ++i) {
            round(v0, v1, v2, v3);
        }
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (int i = 0; i < CRounds; ++i) {
            round(v0_, v1_, v2_, v3_);
        }
        v0_ ^= m;
    }
    void take_byte(unsigned char c) {
        tail_ |= static_cast<std::uint64_t>(c) << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t ntail_ = 0;
    std::size_t total_ = 0;
};

using SipHasher13 = BasicSipHasher<1, 3>;
using SipHasher24 = BasicSipHasher<2, 4>;

} // namespace zarn_core

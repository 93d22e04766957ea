#pragma once
// A quick in-memory hash for the engine's own indexes of rows and values. No keyed hash is needed here:
// nothing outside this process chooses what is hashed, the values never leave it, and a collision costs
// only a comparison.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zarn_core::qe {

class QuickHasher {
public:
    // Eight bytes of text at a time, then the rest together with its length.
    void write(std::string_view s) {
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            mix(w);
        }
        std::uint64_t tail = s.size() - i;
        for (; i < s.size(); ++i)
            tail = (tail << 8) | static_cast<unsigned char>(s[i]);
        mix(tail ^ 0xff00000000000000ULL);
    }
    void write(const void* data, std::size_t n) {
        write(std::string_view(static_cast<const char*>(data), n));
    }
    void write_u8(std::uint8_t v) { mix(v); }
    void write_u64(std::uint64_t v) { mix(v); }
    void write_i64(std::int64_t v) { mix(static_cast<std::uint64_t>(v)); }
    std::uint64_t finish() const { return h_ ^ (h_ >> 31); }

private:
    void mix(std::uint64_t v) {
        h_ = (h_ ^ v) * 0x9e3779b97f4a7c15ULL;
        h_ ^= h_ >> 29;
    }
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// The quick hash of what hashes itself into a hasher (engine values), as a hash for the engine's own maps.
struct QuickHash {
    template <class T> std::size_t operator()(const T& v) const noexcept {
        QuickHasher h;
        v.hash_into(h);
        return static_cast<std::size_t>(h.finish());
    }
};

} // namespace zarn_core::qe

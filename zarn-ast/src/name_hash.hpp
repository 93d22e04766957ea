// The hash by which the process-wide name table finds a name. The lexer computes it while a name is
// still in the cache, and reads whole eight-byte words of the text where it may.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zarn_ast::detail {

inline std::uint64_t mix_name_word(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    return h ^ (h >> 32);
}

inline std::uint64_t name_hash_seed(std::size_t size) {
    return 0x9e3779b97f4a7c15ULL ^ size;
}

// Zero marks a free slot.
inline std::uint64_t sealed_name_hash(std::uint64_t h) {
    return h | (std::uint64_t{1} << 63);
}

// `name_hash` of a name of 9 to 16 bytes: its first eight bytes are `first`, the rest `second`, each
// with its first byte lowest and `second` zero past the name.
inline std::uint64_t two_word_name_hash(std::size_t size, std::uint64_t first, std::uint64_t second) {
    return sealed_name_hash(mix_name_word(mix_name_word(name_hash_seed(size), first), second));
}

// The hash of the `size` bytes at `data`, of which `readable` (at least `size`) may be read. It
// is never zero, so that zero can mark a free slot.
inline std::uint64_t name_hash(const char* data, std::size_t size, std::size_t readable) {
    std::uint64_t h = name_hash_seed(size);
    if (std::endian::native == std::endian::little && size > 8 && size <= 16 && readable >= 16) {
        // Most long names: the same two words as the loop below would mix, each in one load.
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::memcpy(&first, data, 8);
        std::memcpy(&second, data + 8, 8);
        second &= ~std::uint64_t{0} >> (8 * (16 - size));
        return two_word_name_hash(size, first, second);
    }
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, data + i, 8);
        h = mix_name_word(h, w);
    }
    if (const std::size_t rest = size - i; rest != 0) {
        std::uint64_t w = 0;
        if (std::endian::native == std::endian::little && readable - i >= 8) {
            // One load, and the bytes past the name masked off.
            std::memcpy(&w, data + i, 8);
            w &= (std::uint64_t{1} << (8 * rest)) - 1;
        } else {
            std::memcpy(&w, data + i, rest);
        }
        h = mix_name_word(h, w);
    }
    return sealed_name_hash(h);
}

// `name_hash` of a name of one to eight bytes that are `word`, its first byte lowest.
inline std::uint64_t short_name_hash(std::size_t size, std::uint64_t word) {
    return sealed_name_hash(mix_name_word(name_hash_seed(size), word));
}

inline std::uint64_t name_hash(std::string_view text) {
    return name_hash(text.data(), text.size(), text.size());
}

} // namespace zarn_ast::detail

// The process-wide name table that interns every `Symbol`, and its lookup, which the parser takes
// in line for every name it reads.
//
// Entries are never freed, so a `Symbol` is a plain pointer that stays valid everywhere. Lookups
// take no lock: the table is an open-addressing array of (key, entry) slots whose entries are
// published with a release store once their key is in place, and a larger array replaces a full one
// only once it holds every entry. Arrays that were replaced stay (they take at most as much as the
// current one), since a lookup may still be reading one; a lookup that misses in an array that was
// meanwhile replaced looks again under the lock, where names are added (terms.cpp). The key is the
// name hash the lexer computes while it reads a name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "zarn_ast/terms.hpp"

namespace zarn_ast::terms::detail {

struct NameSlot {
    std::atomic<std::uint64_t> key{0};
    std::atomic<const Symbol::Entry*> entry{nullptr};
};

struct NameArray {
    NameArray(std::size_t size, NameArray* replaced)
        : size(size), slots(std::make_unique<NameSlot[]>(size)), replaced(replaced) {}
    std::size_t size;
    std::unique_ptr<NameSlot[]> slots;
    std::unique_ptr<NameArray> replaced;
};

// The array lookups read; null until the first name is interned.
inline std::atomic<NameArray*> current_names{nullptr};

template <class Word> Word bytes_at(const char* p) {
    Word w{};
    std::memcpy(&w, p, sizeof(Word));
    return w;
}

// Names are short: compared in place rather than through a call, eight bytes at a time and the
// rest with two loads that may overlap, as wide as the rest allows, so that no byte is compared on
// its own but for names of one byte.
inline bool same_text(const std::string& a, std::string_view b) {
    const std::size_t n = b.size();
    if (a.size() != n) {
        return false;
    }
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (bytes_at<std::uint64_t>(p + i) != bytes_at<std::uint64_t>(q + i)) {
                return false;
            }
        }
        return bytes_at<std::uint64_t>(p + n - 8) == bytes_at<std::uint64_t>(q + n - 8);
    }
    if (n >= 4) {
        return bytes_at<std::uint32_t>(p) == bytes_at<std::uint32_t>(q) &&
               bytes_at<std::uint32_t>(p + n - 4) == bytes_at<std::uint32_t>(q + n - 4);
    }
    if (n >= 2) {
        return bytes_at<std::uint16_t>(p) == bytes_at<std::uint16_t>(q) &&
               bytes_at<std::uint16_t>(p + n - 2) == bytes_at<std::uint16_t>(q + n - 2);
    }
    return n == 0 || *p == *q;
}

// Where a lookup of a name ended: at its entry, or at the free slot where the name would be placed.
// Slots are never freed, so while that slot stays free in the array that is still current, no other
// thread has added the name, and it may go there without a second lookup.
struct NameProbe {
    const Symbol::Entry* entry = nullptr;
    const NameSlot* free = nullptr;
};

inline NameProbe probe_name(const NameArray& names, std::string_view text, std::uint64_t key) {
    const std::size_t mask = names.size - 1;
    for (std::size_t i = key & mask;; i = (i + 1) & mask) {
        const NameSlot& slot = names.slots[i];
        const Symbol::Entry* entry = slot.entry.load(std::memory_order_acquire);
        if (entry == nullptr) {
            return NameProbe{nullptr, &slot};
        }
        if (slot.key.load(std::memory_order_relaxed) == key && same_text(entry->text, text)) {
            return NameProbe{entry, nullptr};
        }
    }
}

// A lookup of a name in the current array, which is null until the first name is interned.
inline NameProbe probe_name(std::string_view text, std::uint64_t key) {
    const NameArray* names = current_names.load(std::memory_order_acquire);
    return names != nullptr ? probe_name(*names, text, key) : NameProbe{};
}

// Starts loading the slot where a lookup of `key` begins. The lexer calls it as it reads a name,
// a token or more before the parser looks the name up: the table is far larger than the names
// that one stretch of text uses, so that slot is seldom still in the cache, and waiting for it was
// the largest single stall of a parse.
inline void prefetch_name(std::uint64_t key) {
    if (const NameArray* names = current_names.load(std::memory_order_acquire)) {
        __builtin_prefetch(names->slots.get() + (key & (names->size - 1)));
    }
}

// The entry of `text`, whose hash is `key`, after `probe` has missed it: the entry added, or the
// one that another thread added meanwhile.
const Symbol::Entry* add_missing_name(std::string_view text, std::uint64_t key, const NameProbe& probe);

// Makes room for `count` names in all, for a caller about to add many: a table that grows to that
// size one doubling at a time copies every entry over and over.
void reserve_names(std::size_t count);

} // namespace zarn_ast::terms::detail

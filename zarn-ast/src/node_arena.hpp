// Memory for the nodes of one parse.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <sys/single_threaded.h>
#include <utility>

#include "zarn_ast/sources.hpp"

namespace zarn_ast::parser::detail {

// Nodes made by one parse are carved one after another out of large blocks instead of being
// allocated one by one: a parse makes tens of thousands of small nodes, and the general-purpose
// allocator spends more time making and freeing them (and the cache more time missing them) than
// the parser spends building them.
//
// Nodes are shared and may be released on any thread, long after the parse, in any order. Each
// block counts its live nodes atomically and is freed with the last of them; so a block stays as
// long as any one of its nodes does. While the arena fills a block it holds a large bias on the
// count instead of counting each allocation, and settles the bias when it moves on.
//
// Each block also holds the text being parsed, once for all its nodes: a node's span refers to the
// text without a count of its own, as long as the node stays in its block.
class NodeArena {
public:
    // `expected` is a guess of the bytes the parse will take; blocks start near it, so that a
    // small parse whose nodes outlive it keeps little memory alive, and grow from there.
    explicit NodeArena(SourceRef text, std::size_t expected = 0)
        : text_(std::move(text)), next_size_(expected < min_block   ? min_block
                                             : expected > max_block ? max_block
                                                                    : expected) {}
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;
    ~NodeArena() { retire(); }

    void* allocate(std::size_t size) {
        const std::size_t need = header_size + round_up(size);
        if (!block_ || used_ + need > capacity_) {
            retire();
            start_block(need);
        }
        char* at = reinterpret_cast<char*>(block_) + used_;
        used_ += need;
        ++allocated_;
        *reinterpret_cast<Block**>(at) = block_;
        return at + header_size;
    }

    // Releases one allocation of any arena, from any thread.
    static void release(void* p) noexcept {
        Block* block = *reinterpret_cast<Block**>(static_cast<char*>(p) - header_size);
        if (__libc_single_threaded) {
            // No other thread exists to race with: a plain decrement, without the locked
            // instruction that a tree's release would otherwise pay once per node.
            const std::uint64_t live = block->live.load(std::memory_order_relaxed) - 1;
            block->live.store(live, std::memory_order_relaxed);
            if (live == 0) {
                free_block(block);
            }
            return;
        }
        if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            free_block(block);
        }
    }

    // Nodes hold pointers, sizes and 64-bit integers at most.
    static constexpr std::size_t max_align = 8;

    // The arena of the parse running on this thread, which the allocator below takes memory from.
    static NodeArena*& current() {
        static thread_local NodeArena* arena = nullptr;
        return arena;
    }

    // Makes an arena the current one for a scope, and puts the previous one back after it.
    class Use {
    public:
        explicit Use(NodeArena& arena) : previous_(current()) { current() = &arena; }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() { current() = previous_; }

    private:
        NodeArena* previous_;
    };

private:
    struct Block {
        std::atomic<std::uint64_t> live;
        SourceRef text;
    };
    // Each allocation is preceded by a pointer to its block.
    static constexpr std::size_t header_size = sizeof(Block*);
    static_assert(header_size % max_align == 0);
    static constexpr std::size_t block_header = 64;
    static_assert(sizeof(Block) <= block_header);
    static constexpr std::size_t min_block = 1024;
    static constexpr std::size_t max_block = 64 * 1024;
    static constexpr std::uint64_t bias = std::uint64_t{1} << 62;

    static std::size_t round_up(std::size_t n) { return (n + max_align - 1) & ~(max_align - 1); }

    void start_block(std::size_t need) {
        capacity_ = block_header + need > next_size_ ? block_header + need : next_size_;
        next_size_ = next_size_ * 2 > max_block ? max_block : next_size_ * 2;
        block_ = new (::operator new(capacity_)) Block{bias, text_};
        used_ = block_header;
        allocated_ = 0;
    }

    // Hands the block over to its nodes: the bias less the allocations made from it.
    void retire() noexcept {
        if (!block_) {
            return;
        }
        const std::uint64_t hold = bias - allocated_;
        if (block_->live.fetch_sub(hold, std::memory_order_acq_rel) == hold) {
            free_block(block_);
        }
        block_ = nullptr;
    }

    static void free_block(Block* block) noexcept {
        block->~Block();
        ::operator delete(static_cast<void*>(block));
    }

    SourceRef text_;
    Block* block_ = nullptr;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t allocated_ = 0;
    std::size_t next_size_;
};

// The allocator through which shared nodes take their memory (node and reference counts together)
// from the current arena. It has no state, so that the reference counts do not carry a copy of it
// in every node; any copy frees memory of any arena, so all copies compare equal.
template <class T> struct ArenaAllocator {
    using value_type = T;

    ArenaAllocator() = default;
    template <class U> ArenaAllocator(const ArenaAllocator<U>&) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= NodeArena::max_align);
        assert(NodeArena::current() != nullptr);
        return static_cast<T*>(NodeArena::current()->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { NodeArena::release(p); }

    template <class U> friend bool operator==(const ArenaAllocator&, const ArenaAllocator<U>&) {
        return true;
    }
};

} // namespace zarn_ast::parser::detail

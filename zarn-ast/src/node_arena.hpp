// Memory for the nodes of one parse.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "zarn_ast/nodes.hpp"
#include "zarn_ast/sources.hpp"

namespace zarn_ast::sources {

// Nodes made by one parse are carved one after another out of large blocks instead of being
// allocated one by one, and are freed all together, with the blocks, once nothing refers to any of
// them: a parse makes tens of thousands of small nodes, and the general-purpose allocator spends
// more time making and freeing them (and the cache more time missing them) than the parser spends
// building them. The arena is the owner of all its nodes and holds one count for all of them;
// references stored inside its own nodes are lent and count nothing.
//
// The destructors of nodes are not run, except for the nodes registered with `destroy_later`: a
// node whose members hold no memory of their own (lent references, lists in the arena, short
// strings) has nothing to release.
//
// The arena also holds the text being parsed, once for all its nodes: a node's span refers to the
// text without a count of its own.
class NodeArena final : public NodeOwner {
public:
    // A new arena, held once by its maker, who lets go of it with `release`. `expected` is a guess
    // of the bytes it will take; blocks start near it, so that a small parse whose nodes outlive it
    // keeps little memory alive, and grow from there.
    static NodeArena* make(SourceRef text = {}, std::size_t expected = 0);

    // Memory for `bytes`, aligned for any node.
    void* allocate(std::size_t bytes) {
        bytes = round_up(bytes);
        if (bytes > static_cast<std::size_t>(end_ - next_)) [[unlikely]] {
            start_block(bytes);
        }
        char* at = next_;
        next_ += bytes;
        return at;
    }

    // A node made in place from what `make` returns.
    template <class T, class F> T* emplace(F&& make) {
        static_assert(alignof(T) <= alignof(NodeHeader), "nodes follow their header directly");
        return ::new (allocate_node(sizeof(T))) T(std::forward<F>(make)());
    }
    template <class T, class... Args> T* construct(Args&&... args) {
        static_assert(alignof(T) <= alignof(NodeHeader), "nodes follow their header directly");
        return ::new (allocate_node(sizeof(T))) T(std::forward<Args>(args)...);
    }

    // Runs the node's destructor when the arena goes, for a node that holds memory of its own.
    template <class T> void destroy_later(T* node) {
        auto* cleanup = static_cast<Cleanup*>(allocate(sizeof(Cleanup)));
        *cleanup = Cleanup{[](void* p) noexcept { static_cast<T*>(p)->~T(); }, node, cleanups_};
        cleanups_ = cleanup;
    }

    // A counted reference to one of the arena's nodes.
    template <class T> NodeRef<T> share(const T* node) {
        hold();
        return detail::NodeAccess::adopt(node);
    }

    // While one parse fills the arena, the references it hands out are counted here in a plain
    // field, and only settled in the shared count when the parse is over: a large bias on the count
    // keeps the arena alive meanwhile. References stored in its own nodes are lent and not counted.
    void defer_counts() {
        assert(!deferring_);
        deferring_ = true;
        count_.add(bias);
    }
    // A counted reference to one of the arena's nodes, while counts are deferred.
    template <class T> NodeRef<T> hand_out(const T* node) {
        assert(deferring_);
        ++handed_out_;
        return detail::NodeAccess::adopt(node);
    }
    void settle() {
        assert(deferring_);
        deferring_ = false;
        // Unsigned arithmetic: adds the references handed out and takes the bias off.
        count_.add(handed_out_ - bias);
    }

private:
    struct Block {
        Block* next;
    };
    struct Cleanup {
        void (*destroy)(void*) noexcept;
        void* node;
        Cleanup* next;
    };

    static constexpr std::size_t align = alignof(NodeHeader);
    static constexpr std::size_t block_header = (sizeof(Block) + align - 1) & ~(align - 1);
    static constexpr std::size_t min_block = 1024;
    // Every block is a large allocation, each one a slow path of the allocator: a large text's nodes
    // take a few blocks of up to a megabyte rather than dozens of smaller ones. Only the last block
    // is left partly unused.
    static constexpr std::size_t max_block = 1024 * 1024;
    static constexpr std::uint64_t bias = std::uint64_t{1} << 62;

    NodeArena(SourceRef text, std::size_t expected)
        : NodeOwner(1, &drop, false), text_(std::move(text)), next_size_(expected < min_block   ? min_block
                                                                         : expected > max_block ? max_block
                                                                                                : expected) {}
    ~NodeArena() = default;

    static std::size_t round_up(std::size_t n) { return (n + align - 1) & ~(align - 1); }

    // Room for a node after its header, which names this arena.
    void* allocate_node(std::size_t size) {
        auto* header = static_cast<NodeHeader*>(allocate(sizeof(NodeHeader) + size));
        header->owner = this;
        return header + 1;
    }

    void start_block(std::size_t need);
    static void drop(const NodeOwner* owner) noexcept;

    SourceRef text_;
    Block* blocks_ = nullptr;
    Cleanup* cleanups_ = nullptr;
    // The free part of the current block.
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t next_size_;
    std::uint64_t handed_out_ = 0;
    bool deferring_ = false;
};

} // namespace zarn_ast::sources

/*
 * Chains the arena's blocks as they fill and frees them together in `drop`, which the constructor
 * hands to `NodeOwner`.
 */
#include "node_arena.hpp"

namespace zarn_ast::sources {

NodeArena* NodeArena::make(SourceRef text, std::size_t expected) {
    return new NodeArena(std::move(text), expected);
}

void NodeArena::start_block(std::size_t need) {
    // An oversized request gets a block that just fits it, yet the planned size still only
    // doubles: 5000 bytes needed at 1024 leaves 2048 next.
    const std::size_t size = block_header + need > next_size_ ? block_header + need : next_size_;
    next_size_ = next_size_ * 2 > max_block ? max_block : next_size_ * 2;
    auto* block = static_cast<Block*>(::operator new(size));
    block->next = blocks_;
    blocks_ = block;
    next_ = reinterpret_cast<char*>(block) + block_header;
    end_ = reinterpret_cast<char*>(block) + size;
}

void NodeArena::drop(const NodeOwner* owner) noexcept {
    auto* arena = const_cast<NodeArena*>(static_cast<const NodeArena*>(owner));
    // Destructors run before any block is freed, since nodes and cleanup records both lie in the
    // blocks; the last registered goes first.
    for (const Cleanup* cleanup = arena->cleanups_; cleanup != nullptr; cleanup = cleanup->next) {
        cleanup->destroy(cleanup->node);
    }
    for (Block* block = arena->blocks_; block != nullptr;) {
        Block* next = block->next;
        ::operator delete(static_cast<void*>(block));
        block = next;
    }
    delete arena;
}

void* detail::arena_allocate(NodeArena& arena, std::size_t bytes) {
    return arena.allocate(bytes);
}

} // namespace zarn_ast::sources

// How syntax nodes are kept alive: all the nodes of one parse by that parse's memory, which is freed
// as a whole once nothing refers to any of them; a node made anywhere else by an allocation of its
// own. `NodeRef<T>` refers to either kind the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarn_ast/shared_count.hpp"

namespace zarn_ast::sources {

class NodeArena;
template <class T> class NodeBox;

namespace detail {
struct NodeAccess;
} // namespace detail

// What keeps nodes alive, with one count for all the nodes it holds: a parse's memory, or the
// allocation of a single node.
class NodeOwner {
public:
    NodeOwner(const NodeOwner&) = delete;
    NodeOwner& operator=(const NodeOwner&) = delete;

    void hold() const noexcept { count_.add(); }
    void release() const noexcept {
        if (count_.drop()) {
            drop_(this);
        }
    }

    // Whether this owner holds one node only and that node has a single reference.
    bool holds_one_once() const noexcept { return single_ && count_.load() == 1; }

protected:
    using Drop = void (*)(const NodeOwner*) noexcept;

    NodeOwner(std::uint64_t count, Drop drop, bool single) noexcept
        : count_(count), drop_(drop), single_(single) {}
    ~NodeOwner() = default;

    mutable zarn_ast::detail::SharedCount count_;

private:
    Drop drop_;
    bool single_;
};

// Every node that is not held inline sits right after its header, which names its owner; nodes that
// live as long as the process have none.
struct NodeHeader {
    const NodeOwner* owner = nullptr;
};

// Small plain values (names, operators, block kinds) are held in the reference itself: a node of
// their own would cost more than they do. Enumerations and numbers are; a small class opts in by
// specialising this. (Nodes refer to nodes of types not yet complete, so this cannot look at the
// type's size.)
template <class T> struct HeldInline : std::bool_constant<std::is_enum_v<T> || std::is_arithmetic_v<T>> {};
template <class T> inline constexpr bool held_inline = HeldInline<T>::value;

template <class T, bool Inline = held_inline<T>> class NodeRef;

// A counted reference to a node. A reference stored inside another node of the same parse is lent
// instead: it counts nothing, since whatever holds the outer node holds the whole parse. Copies are
// always counted, so a node taken out of a tree on its own keeps its parse alive.
template <class T> class NodeRef<T, false> {
public:
    using element_type = T;

    NodeRef() noexcept = default;
    NodeRef(const NodeRef& other) noexcept : bits_(other.bits_ & ~lent_bit) {
        if (const NodeOwner* owner = counted_owner()) {
            owner->hold();
        }
    }
    NodeRef(NodeRef&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
    NodeRef& operator=(const NodeRef& other) noexcept {
        NodeRef(other).swap(*this);
        return *this;
    }
    NodeRef& operator=(NodeRef&& other) noexcept {
        NodeRef(std::move(other)).swap(*this);
        return *this;
    }
    ~NodeRef() {
        if (const NodeOwner* owner = counted_owner()) {
            owner->release();
        }
    }

    const T* get() const noexcept { return reinterpret_cast<const T*>(bits_ & ~lent_bit); }
    const T& operator*() const noexcept { return *get(); }
    const T* operator->() const noexcept { return get(); }
    explicit operator bool() const noexcept { return bits_ != 0; }

    void reset() noexcept { NodeRef().swap(*this); }
    void swap(NodeRef& other) noexcept { std::swap(bits_, other.bits_); }

    // Whether this reference alone keeps its node: a node made on its own that nothing else holds.
    bool unique() const noexcept {
        const NodeOwner* owner = counted_owner();
        return owner != nullptr && owner->holds_one_once();
    }

    // The same node.
    friend bool operator==(const NodeRef& a, const NodeRef& b) noexcept { return a.get() == b.get(); }

private:
    friend struct detail::NodeAccess;

    static constexpr std::uintptr_t lent_bit = 1;

    struct Adopt {};
    // Takes over one count that `node`'s owner already holds for it (or none, for a node without
    // an owner).
    NodeRef(Adopt, const T* node) noexcept : bits_(reinterpret_cast<std::uintptr_t>(node)) {}
    struct Lent {};
    NodeRef(Lent, const T* node) noexcept : bits_(reinterpret_cast<std::uintptr_t>(node) | lent_bit) {}

    const NodeOwner* owner() const noexcept {
        return reinterpret_cast<const NodeHeader*>(reinterpret_cast<const char*>(get()) - sizeof(NodeHeader))
            ->owner;
    }
    const NodeOwner* counted_owner() const noexcept {
        return bits_ == 0 || (bits_ & lent_bit) != 0 ? nullptr : owner();
    }

    std::uintptr_t bits_ = 0;
};

// A value held in the reference itself; copies are copies of the value.
template <class T> class NodeRef<T, true> {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*));

public:
    using element_type = T;

    NodeRef() noexcept = default;
    explicit NodeRef(T value) noexcept : value_(value) {}

    const T* get() const noexcept { return &value_; }
    const T& operator*() const noexcept { return value_; }
    const T* operator->() const noexcept { return &value_; }
    explicit operator bool() const noexcept { return true; }

    friend bool operator==(const NodeRef& a, const NodeRef& b) noexcept { return a.value_ == b.value_; }

private:
    T value_{};
};

namespace detail {
// For the makers of nodes: references made from a count already taken, and references lent to the
// node they are stored in.
struct NodeAccess {
    template <class T> static NodeRef<T> adopt(const T* node) noexcept {
        return NodeRef<T>(typename NodeRef<T>::Adopt{}, node);
    }
    // A reference to `node` stored in another node with the same owner, which holds it.
    template <class T> static NodeRef<T> lent(const T* node) noexcept {
        return NodeRef<T>(typename NodeRef<T>::Lent{}, node);
    }
};
} // namespace detail

// A node made on its own, outside any parse: one allocation for the count, the header and the node.
template <class T> class NodeBox final : public NodeOwner {
public:
    template <class... Args> static NodeRef<T> make(Args&&... args) {
        static_assert(alignof(T) <= alignof(NodeHeader), "the node must follow its header directly");
        const auto* box = new NodeBox(std::forward<Args>(args)...);
        return detail::NodeAccess::adopt(&box->value_);
    }

private:
    template <class... Args>
    explicit NodeBox(Args&&... args) : NodeOwner(1, &drop, true), value_(std::forward<Args>(args)...) {}

    static void drop(const NodeOwner* owner) noexcept { delete static_cast<const NodeBox*>(owner); }

    NodeHeader header_{this};
    T value_;
};

// A node made on its own, for several `Ast` that share it at different places.
template <class T, class... Args> NodeRef<T> make_node(Args&&... args) {
    if constexpr (held_inline<T>) {
        return NodeRef<T>(T(std::forward<Args>(args)...));
    } else {
        return NodeBox<T>::make(std::forward<Args>(args)...);
    }
}

// A node that lives as long as the process (the default node of a type, the `true` of bodies that
// were written without one): references to it count nothing.
template <class T, class... Args> const NodeRef<T>& static_node(Args&&... args) {
    struct Static {
        NodeHeader header;
        T value;
    };
    // Never freed, so that nodes referred to during static destruction stay whole.
    static const Static* node = new Static{NodeHeader{}, T(std::forward<Args>(args)...)};
    static const NodeRef<T> ref = detail::NodeAccess::adopt(&node->value);
    return ref;
}

namespace detail {
// Memory for a list inside a node of `arena`, freed with the arena.
void* arena_allocate(NodeArena& arena, std::size_t bytes);
} // namespace detail

// The allocator of lists inside nodes: the lists of parsed nodes take their memory from the parse,
// all others (and every copy) from the heap.
template <class T> class NodeAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    NodeAllocator() noexcept = default;
    explicit NodeAllocator(NodeArena* arena) noexcept : arena_(arena) {}
    template <class U> NodeAllocator(const NodeAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(std::size_t n) {
        if (arena_ != nullptr) {
            return static_cast<T*>(detail::arena_allocate(*arena_, n * sizeof(T)));
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (arena_ == nullptr) {
            std::allocator<T>().deallocate(p, n);
        }
    }
    // A copy of a parsed list is a list of its own.
    NodeAllocator select_on_container_copy_construction() const noexcept { return NodeAllocator(); }

    NodeArena* arena() const noexcept { return arena_; }

    template <class U> friend bool operator==(const NodeAllocator& a, const NodeAllocator<U>& b) noexcept {
        return a.arena_ == b.arena();
    }

private:
    NodeArena* arena_ = nullptr;
};

// A list inside a node.
template <class T> using NodeVector = std::vector<T, NodeAllocator<T>>;
// A map inside a node, in ascending key order.
template <class K, class V>
using NodeMap = std::map<K, V, std::less<K>, NodeAllocator<std::pair<const K, V>>>;

} // namespace zarn_ast::sources

namespace zarn_ast {
using sources::HeldInline;
using sources::make_node;
using sources::NodeMap;
using sources::NodeRef;
using sources::NodeVector;
} // namespace zarn_ast

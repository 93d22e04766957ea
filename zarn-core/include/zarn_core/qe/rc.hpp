#pragma once
// Small shared building blocks of the engine: an intrusive reference-counted pointer (8 bytes, atomic
// count), and a copy-on-write list.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn_ast/terms.hpp"

namespace zarn_core::qe {

// Immutable value shared by reference count. One pointer wide, so engine values stay 16 bytes.
template <class T> class Rc {
    struct Box {
        std::atomic<std::uint32_t> count{1};
        T value;
        template <class... A> explicit Box(A&&... a) : value(std::forward<A>(a)...) {}
    };
    Box* box_ = nullptr;

    explicit Rc(Box* b) noexcept : box_(b) {}
    [[gnu::noinline]] static void destroy(Box* b) noexcept { delete b; }

public:
    Rc() noexcept = default;
    template <class... A> static Rc make(A&&... a) { return Rc(new Box(std::forward<A>(a)...)); }

    Rc(const Rc& o) noexcept : box_(o.box_) {
        if (box_)
            box_->count.fetch_add(1, std::memory_order_relaxed);
    }
    Rc(Rc&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    Rc& operator=(const Rc& o) noexcept {
        Rc tmp(o);
        std::swap(box_, tmp.box_);
        return *this;
    }
    Rc& operator=(Rc&& o) noexcept {
        Rc tmp(std::move(o));
        std::swap(box_, tmp.box_);
        return *this;
    }
    // Only the count is dropped in line: freeing the last reference runs the value's destructor, and
    // keeping that out of every holder's destructor lets them inline where values are dropped.
    ~Rc() {
        if (box_ && box_->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            destroy(box_);
    }

    explicit operator bool() const noexcept { return box_ != nullptr; }
    const T& operator*() const noexcept { return box_->value; }
    const T* operator->() const noexcept { return &box_->value; }
    const T* get() const noexcept { return box_ ? &box_->value : nullptr; }
    // Identity of the shared object.
    const void* address() const noexcept { return box_; }
    bool same(const Rc& o) const noexcept { return box_ == o.box_; }

    // Whether another reference shares the value; there must be one.
    bool shared() const noexcept { return box_->count.load(std::memory_order_acquire) > 1; }
    // The value for writing, by a holder that copies it before any change while it is `shared()`.
    T& unshared() noexcept { return box_->value; }
};

// Interned names (predicates, types, rule names): one pointer, compared by address, ordered by text.
using Sym = zarn_ast::terms::Symbol;

// A list shared between copies until one of them changes it. Copying a state copies these in O(1);
// the first change after a copy clones the list. An empty list allocates nothing. The list is held by an
// `Rc`, not a shared pointer: a state holds four of these and is moved and dropped at every step of the
// solver, and one word whose count drops in line costs less there than two words and a control block.
template <class T> class CowVec {
    Rc<std::vector<T>> p_;
    static const std::vector<T>& empty() {
        static const std::vector<T> e;
        return e;
    }

public:
    const std::vector<T>& get() const noexcept { return p_ ? *p_ : empty(); }
    std::vector<T>& mut() {
        if (!p_)
            p_ = Rc<std::vector<T>>::make();
        else if (p_.shared())
            p_ = Rc<std::vector<T>>::make(*p_);
        return p_.unshared();
    }
    std::size_t size() const noexcept { return p_ ? p_->size() : 0; }
    bool empty_list() const noexcept { return size() == 0; }
    auto begin() const noexcept { return get().begin(); }
    auto end() const noexcept { return get().end(); }
    const T& operator[](std::size_t i) const { return get()[i]; }
    void push_back(T v) { mut().push_back(std::move(v)); }
    std::vector<T> take() {
        if (!p_)
            return {};
        std::vector<T> out = p_.shared() ? *p_ : std::move(p_.unshared());
        p_ = {};
        return out;
    }
    void assign(std::vector<T> v) {
        if (v.empty())
            p_ = {};
        else
            p_ = Rc<std::vector<T>>::make(std::move(v));
    }
};

} // namespace zarn_core::qe

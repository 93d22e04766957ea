#pragma once
// States, substitutions and unification; answer sequences and the solver step.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn_ast/sources.hpp"
#include "zarn_core/qe/cache_key.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/rc.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe {
struct StaticFacts;
namespace rules {
class MemoTable;
}
} // namespace zarn_core::qe

namespace zarn_core::qe::stream {

// The only error item of an answer sequence: evaluation was cut off at the hard recursion limit.
struct RecursionLimitExceeded {
    friend bool operator==(RecursionLimitExceeded, RecursionLimitExceeded) = default;
};

// What a state knows about one variable: its value (another variable makes it an alias) and the type name
// its value must have; either may be missing. Every state holds one entry per variable it has met, so the
// entry is kept small: a missing value or type is a state of the slot itself (`Val::none()`, a name that
// points nowhere) rather than an optional beside it, which makes an entry of the map 32 bytes, not 48.
class Substitution {
public:
    Substitution() noexcept = default;
    Substitution(Val val, std::optional<Sym> type) noexcept : val_(std::move(val)), type_(type_slot(type)) {}
    Substitution(std::optional<Val> val, std::optional<Sym> type) noexcept
        : val_(val ? std::move(*val) : Val::none()), type_(type_slot(type)) {}

    // The value, or null when there is none.
    const Val* val() const noexcept { return val_.is_none() ? nullptr : &val_; }
    Val* val() noexcept { return val_.is_none() ? nullptr : &val_; }
    // The value moved out (which leaves none), or nothing.
    std::optional<Val> take_val() noexcept {
        if (val_.is_none())
            return std::nullopt;
        return std::optional<Val>(std::move(val_));
    }
    void set_val(Val v) noexcept { val_ = std::move(v); }
    void clear_val() noexcept { val_ = Val::none(); }

    // The type name, or null when there is none.
    const Sym* type() const noexcept { return type_ == no_type() ? nullptr : &type_; }
    std::optional<Sym> optional_type() const noexcept {
        return type_ == no_type() ? std::nullopt : std::optional<Sym>(type_);
    }
    void set_type(std::optional<Sym> t) noexcept { type_ = type_slot(t); }

    friend bool operator==(const Substitution& a, const Substitution& b) noexcept {
        if (a.type_ != b.type_ || a.val_.is_none() != b.val_.is_none())
            return false;
        return a.val_.is_none() || a.val_ == b.val_;
    }

private:
    // A name is one pointer to its interned entry; the null pointer is no name at all, so no type can
    // take this slot's "none".
    static Sym no_type() noexcept { return std::bit_cast<Sym>(static_cast<const void*>(nullptr)); }
    static Sym type_slot(std::optional<Sym> t) noexcept { return t ? *t : no_type(); }

    Val val_ = Val::none();
    Sym type_ = no_type();
};

// "_", "5", "_: User", "5: Integer" (display) and the same with values in debug form.
std::string display(const Substitution& s);
std::string debug(const Substitution& s);

using SubEntry = std::pair<Nom, Substitution>;
static_assert(sizeof(SubEntry) == 32, "a missing value or type must not take room of its own");
class SubMap;

// One sorted run of a substitution map: its reference count, its size and its entries in one allocation.
//
// States branch at every step, and a branch usually changes one or two entries of the chunk it shares with
// its siblings. Copying the whole chunk for that would count every variable and value of it once more, and
// drop them all again later. A branch's chunk is instead a byte copy whose entries are borrowed from the
// chunk it was copied from, its base, which it keeps alive by one count: a borrowed entry is never written
// or dropped here, and becomes this chunk's own (counted) before it is written. A base never borrows
// itself: a branch of a chunk that borrows takes that chunk's own entries as copies and borrows the rest
// from the same base, so no chain of chunks is kept alive. The marks of borrowed entries are one word, so
// only chunks of at most `kMaxBorrowing` entries borrow.
class alignas(alignof(SubEntry)) SubMapChunk {
public:
    static constexpr std::size_t kMaxBorrowing = 64;

    SubMapChunk(const SubMapChunk&) = delete;
    SubMapChunk& operator=(const SubMapChunk&) = delete;

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    const SubEntry* begin() const noexcept { return data(); }
    const SubEntry* end() const noexcept { return data() + size_; }
    const SubEntry& operator[](std::size_t i) const noexcept { return data()[i]; }
    const SubEntry& back() const noexcept { return data()[size_ - 1]; }

    // Appends; there must be room.
    template <class... A> void emplace_back(A&&... args) {
        new (data() + size_) SubEntry(std::forward<A>(args)...);
        ++size_;
    }
    // Entry `i` for writing: made this chunk's own first when it is borrowed.
    [[gnu::always_inline]] SubEntry& own(std::size_t i) {
        if (borrowed(i))
            own_borrowed(i);
        return data()[i];
    }
    // Keeps the entries for which `keep` is true, in order.
    template <class F> void retain(F&& keep) {
        std::size_t kept = 0;
        std::uint64_t kept_borrowed = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            const bool lent = borrowed(i);
            if (!keep(std::as_const(data()[i]))) {
                if (!lent)
                    data()[i].~SubEntry();
                continue;
            }
            if (kept != i)
                copy_bytes(data() + kept, data() + i, 1);
            if (lent)
                kept_borrowed |= std::uint64_t{1} << kept;
            ++kept;
        }
        size_ = static_cast<std::uint32_t>(kept);
        borrowed_ = kept_borrowed;
        release_unused_base();
    }
    // Drops the entries from position `n` on.
    void truncate(std::size_t n) noexcept {
        for (std::size_t i = n; i < size_; ++i) {
            if (!borrowed(i))
                data()[i].~SubEntry();
        }
        size_ = static_cast<std::uint32_t>(std::min<std::size_t>(n, size_));
        if (borrowed_ && size_ < kMaxBorrowing)
            borrowed_ &= (std::uint64_t{1} << size_) - 1;
        release_unused_base();
    }

private:
    friend class SubMapChunkRef;
    friend class SubMap;
    explicit SubMapChunk(std::uint32_t capacity) noexcept : capacity_(capacity) {}
    ~SubMapChunk() {
        truncate(0);
        release(base_);
    }

    SubEntry* data() noexcept { return std::launder(reinterpret_cast<SubEntry*>(this + 1)); }
    const SubEntry* data() const noexcept {
        return std::launder(reinterpret_cast<const SubEntry*>(this + 1));
    }

    // Copies the bytes of `n` entries from `from` to `to` (the ranges may overlap by whole entries). This
    // moves entries when the source slots count as dead afterwards: every part of an entry is one word, a
    // counted pointer, an interned name or a value whose move hands its word over and leaves nothing to
    // drop, so moving an entry and dropping its source leaves exactly the source's bytes behind. It borrows
    // them when the source keeps them. An entry at a time: runs are a few entries long, shorter than a call
    // to move memory costs.
    [[gnu::always_inline]] static void copy_bytes(SubEntry* to, const SubEntry* from,
                                                  std::size_t n) noexcept {
        auto* d = reinterpret_cast<unsigned char*>(to);
        const auto* s = reinterpret_cast<const unsigned char*>(from);
        unsigned char moved[sizeof(SubEntry)];
        if (d < s) {
            for (std::size_t i = 0; i < n; ++i) {
                std::memcpy(moved, s + i * sizeof(SubEntry), sizeof(SubEntry));
                std::memcpy(d + i * sizeof(SubEntry), moved, sizeof(SubEntry));
            }
        } else {
            for (std::size_t i = n; i-- > 0;) {
                std::memcpy(moved, s + i * sizeof(SubEntry), sizeof(SubEntry));
                std::memcpy(d + i * sizeof(SubEntry), moved, sizeof(SubEntry));
            }
        }
    }
    bool borrowed(std::size_t i) const noexcept { return borrowed_ != 0 && ((borrowed_ >> i) & 1) != 0; }
    // Counts the parts of borrowed entry `i` for this chunk.
    [[gnu::noinline]] void own_borrowed(std::size_t i) {
        alignas(SubEntry) unsigned char copy[sizeof(SubEntry)];
        new (copy) SubEntry(std::as_const(data()[i]));
        std::memcpy(static_cast<void*>(data() + i), copy, sizeof(SubEntry));
        borrowed_ &= ~(std::uint64_t{1} << i);
        release_unused_base();
    }
    // Opens position `pos` for a new entry `n` (there must be room), moving the entries after it up.
    template <class N> void insert_at(std::size_t pos, N&& n) {
        copy_bytes(data() + pos + 1, data() + pos, size_ - pos);
        new (data() + pos) SubEntry(std::forward<N>(n), Substitution{});
        if (borrowed_) {
            const std::uint64_t below = borrowed_ & ((std::uint64_t{1} << pos) - 1);
            borrowed_ = below | ((borrowed_ ^ below) << 1);
        }
        ++size_;
    }
    void release_unused_base() noexcept {
        if (base_ && borrowed_ == 0) {
            release(base_);
            base_ = nullptr;
        }
    }
    static void release(SubMapChunk* c) noexcept {
        if (c && c->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            c->~SubMapChunk();
            ::operator delete(static_cast<void*>(c));
        }
    }

    std::atomic<std::uint32_t> refs_{1};
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
    // The chunk that the borrowed entries belong to, held by one count; null when none is borrowed.
    SubMapChunk* base_ = nullptr;
    // Bit `i` marks entry `i` as borrowed from `base_`.
    std::uint64_t borrowed_ = 0;
};
static_assert(sizeof(SubMapChunk) % alignof(SubEntry) == 0, "entries follow the chunk's header");

// A counted reference to a chunk, shared between copies of a state until one of them changes it.
class SubMapChunkRef {
public:
    SubMapChunkRef() noexcept = default;
    // The room of a chunk made for `n` entries: as many as its allocation holds anyway. Small allocations
    // are served in size classes four to a doubling, so a chunk rounded up to its class costs no more
    // memory and grows less often.
    static std::size_t room_for(std::size_t n) noexcept {
        std::size_t bytes = sizeof(SubMapChunk) + n * sizeof(SubEntry);
        if (bytes > 128) {
            const std::size_t step = std::bit_floor(bytes - 1) / 4;
            bytes = (bytes + step - 1) / step * step;
        }
        return (bytes - sizeof(SubMapChunk)) / sizeof(SubEntry);
    }
    // An empty chunk with room for at least `capacity` entries.
    static SubMapChunkRef make(std::size_t capacity) {
        const std::size_t room = room_for(capacity);
        void* mem = ::operator new(sizeof(SubMapChunk) + room * sizeof(SubEntry));
        return SubMapChunkRef(new (mem) SubMapChunk(static_cast<std::uint32_t>(room)));
    }
    SubMapChunkRef(const SubMapChunkRef& o) noexcept : p_(o.p_) {
        if (p_)
            p_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    SubMapChunkRef(SubMapChunkRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    SubMapChunkRef& operator=(const SubMapChunkRef& o) noexcept {
        SubMapChunkRef tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    SubMapChunkRef& operator=(SubMapChunkRef&& o) noexcept {
        SubMapChunkRef tmp(std::move(o));
        std::swap(p_, tmp.p_);
        return *this;
    }
    ~SubMapChunkRef() { reset(); }

    void reset() noexcept {
        SubMapChunk::release(p_);
        p_ = nullptr;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    SubMapChunk* operator->() const noexcept { return p_; }
    SubMapChunk& operator*() const noexcept { return *p_; }
    // Whether another reference shares the chunk.
    bool shared() const noexcept { return p_->refs_.load(std::memory_order_acquire) > 1; }

private:
    explicit SubMapChunkRef(SubMapChunk* p) noexcept : p_(p) {}
    SubMapChunk* p_ = nullptr;
};
// The substitution map of a state, ordered by variable (name text, then creation order). Entries live in
// sorted chunks of bounded size, each shared between copies of a state until one of them changes it: a
// copy costs one reference count, and a change clones one chunk, so large states stay cheap to branch.
class SubMap {
public:
    using Entry = SubEntry;

    const Substitution* find(const Nom& n) const {
        if (one_)
            return scan(*one_, n);
        return find_in_chunks(n);
    }
    // The entry of `n`, inserted empty when missing.
    Substitution& entry(const Nom& n) { return *entry(n, false); }
    // A new empty entry of `n`; null, and nothing changed, when `n` has an entry already. A moved `n` is
    // taken only by a new entry, which then holds it without counting it once more.
    Substitution* add(const Nom& n) { return entry(n, true); }
    Substitution* add(Nom&& n) { return entry(std::move(n), true); }
    // `e`, an entry that `find` gave, for writing when this map alone holds it; else null, and
    // `found_entry` gives it (copying what is shared).
    Substitution* writable(const Substitution* e) {
        if (!one_ || one_.shared())
            return nullptr;
        return &one_->own(position_in(*one_, e)).second;
    }
    // `e`, the entry of `n` that `find` gave, for writing: a chunk that others share is branched first, after
    // which no other pointer into the map holds. `n` may be a variable held in the map.
    Substitution& found_entry(const Nom& n, const Substitution* e);
    void set(const Nom& n, Substitution s) { entry(n) = std::move(s); }
    bool erase(const Nom& n);
    // Replaces the contents by `entries`, which must be sorted by variable and free of repeats.
    void assign_sorted(std::vector<Entry> entries);
    // Keeps the entries for which `keep` is true, in order.
    template <class F> void retain(F&& keep);
    // Gives a chunk held by this map alone no more room than its entries need: for maps that are kept.
    void compact();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    class const_iterator {
    public:
        using value_type = Entry;
        using reference = const Entry&;
        using pointer = const Entry*;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        reference operator*() const { return (*chunks_[chunk_])[item_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++item_ == chunks_[chunk_]->size()) {
                ++chunk_;
                item_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            auto t = *this;
            ++*this;
            return t;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.chunk_ == b.chunk_ && a.item_ == b.item_;
        }

    private:
        friend class SubMap;
        const_iterator(const SubMapChunkRef* chunks, std::size_t chunk, std::size_t item)
            : chunks_(chunks), chunk_(chunk), item_(item) {}
        const SubMapChunkRef* chunks_ = nullptr;
        std::size_t chunk_ = 0;
        std::size_t item_ = 0;
    };

    const_iterator begin() const noexcept { return const_iterator(chunk_list().data(), 0, 0); }
    const_iterator end() const noexcept {
        auto cs = chunk_list();
        return const_iterator(cs.data(), cs.size(), 0);
    }

    friend bool operator==(const SubMap& a, const SubMap& b);

private:
    using Chunk = SubMapChunk;
    using ChunkPtr = SubMapChunkRef;
    // The entry of `n` in one chunk. Within a chunk a scan by identity beats comparing names; most lookups
    // miss or land deep in the chunk, so it takes four entries a step.
    static const Substitution* scan(const Chunk& items, const Nom& n) {
        const Entry* e = items.begin();
        const Entry* const end = items.end();
        for (; end - e >= 4; e += 4) {
            if (e[0].first == n)
                return &e[0].second;
            if (e[1].first == n)
                return &e[1].second;
            if (e[2].first == n)
                return &e[2].second;
            if (e[3].first == n)
                return &e[3].second;
        }
        for (; e != end; ++e) {
            if (e->first == n)
                return &e->second;
        }
        return nullptr;
    }
    // The chunk that holds `n` or would hold it.
    std::size_t chunk_for(const Nom& n) const;
    // The position in `c` of `e`, the substitution of one of its entries.
    static std::size_t position_in(const Chunk& c, const Substitution* e) noexcept {
        const auto at = reinterpret_cast<const char*>(e) - reinterpret_cast<const char*>(&c[0].second);
        return static_cast<std::size_t>(at) / sizeof(Entry);
    }
    // `find` in a map of several chunks, or none.
    const Substitution* find_in_chunks(const Nom& n) const;
    // The entry of `n`, inserted empty when missing; with `only_new`, null when `n` has one. A moved `n`
    // is moved into the new entry.
    template <class N> Substitution* entry(N&& n, bool only_new);
    // A chunk for one map with the entries of `from`, borrowed where it can, and room for `room` more.
    static ChunkPtr branch(const Chunk& from, std::size_t room);
    // A larger chunk with the entries of `full`, a chunk of one map, moved over.
    static ChunkPtr grow(Chunk& full);

    // The chunks in order: a map of one chunk keeps it in `one_` (copies then share just that chunk),
    // a larger one in `many_`.
    std::span<const ChunkPtr> chunk_list() const noexcept {
        if (one_)
            return {&one_, 1};
        return {many_.get().data(), many_.size()};
    }
    // Writable chunk slots; the list itself is unshared first.
    std::span<ChunkPtr> chunk_slots() {
        if (one_)
            return {&one_, 1};
        if (many_.empty_list())
            return {};
        auto& v = many_.mut();
        return {v.data(), v.size()};
    }
    void set_chunks(std::vector<ChunkPtr> chunks);

    ChunkPtr one_;
    CowVec<ChunkPtr> many_;
    std::size_t size_ = 0;
};

template <class F> void SubMap::retain(F&& keep) {
    if (size_ == 0)
        return;
    if (one_ && !one_.shared()) {
        // A chunk of this map alone is thinned where it is.
        one_->retain(keep);
        size_ = one_->size();
        if (size_ == 0)
            one_.reset();
        return;
    }
    std::vector<ChunkPtr> kept;
    size_ = 0;
    for (const auto& c : chunk_list()) {
        std::size_t n = 0;
        for (const auto& e : *c)
            n += keep(e) ? 1 : 0;
        if (n == 0)
            continue;
        size_ += n;
        if (n == c->size()) {
            kept.push_back(c);
            continue;
        }
        auto chunk = ChunkPtr::make(n);
        for (const auto& e : *c) {
            if (keep(e))
                chunk->emplace_back(e);
        }
        kept.push_back(std::move(chunk));
    }
    set_chunks(std::move(kept));
}

// What is known about `n` after following its chain; nothing when `n` has no entry.
std::optional<Substitution> resolve_val(const SubMap& sub, const Nom& n);
// The type name of a value: "Integer", "Boolean", "String", a parameter's type, a literal's class, or for a
// variable the type found through its chain.
std::optional<Sym> resolve_type(const SubMap& sub, const Val& v);

using zarn_core::bindings::FactSource;

struct PendingFact {
    zarn_ast::SourceInfo source_info;
    std::optional<FactSource> source;
    std::vector<Nom> args;
    Sym predicate;
};

struct TableCall {
    zarn_ast::SourceInfo source_info;
    std::optional<FactSource> source;
    rules::CacheKey key;
    std::vector<Nom> args;
};

class State;

struct NegatedSubquery {
    zarn_ast::SourceInfo source_info;
    std::vector<Nom> vars;
    std::vector<State> states;
};

struct Comparison {
    Val left;
    Op op;
    Val right;
    friend bool operator==(const Comparison&, const Comparison&) = default;
};

// The renaming table of a copy: each variable met gets one fresh variable with the same text.
class Renaming {
public:
    Nom rename(const Nom& n);
    // Makes `n` stay itself in the copy; called before `n` is met.
    void keep(const Nom& n);

private:
    // Most copies rename a state or an entry of a few dozen variables: a scan of a flat list costs less
    // than hashing into nodes allocated one by one. Past that size the pairs move into the map.
    static constexpr std::size_t kScanned = 24;
    std::vector<std::pair<Nom, Nom>> list_;
    std::unordered_map<Nom, Nom> map_;
};

// One partial solution. Copies are cheap: every part is shared until changed.
class State {
public:
    SubMap sub;
    CowVec<PendingFact> facts;
    CowVec<TableCall> table_calls;
    CowVec<NegatedSubquery> negated_subqueries;
    CowVec<Comparison> comparisons;

    // Each operation consumes the state and gives it back changed, or nothing on a contradiction.
    static std::optional<State> unify(State s, const Val& left, const Val& right);
    static std::optional<State> unify_nom(State s, const Nom& n, const Val& v);
    static std::optional<State> unify_vals(State s, Substitution imposed, const Nom& n);
    static std::optional<State> matches(State s, const Val& v, Sym type);
    static std::optional<State> compare(State s, const Val& left, Op op, const Val& right);
    static std::optional<State> merge(State s, State other);

    // In-place forms of the operations above: false on a contradiction, after which the state must be
    // dropped.
    bool unify_in_place(const Val& left, const Val& right);
    // True when `unify_in_place` of the two values is sure to fail without looking past bound values: both
    // sides resolve to distinct values and neither is a variable or a bound parameter. Changes nothing.
    bool cannot_unify(const Val& left, const Val& right) const;
    bool unify_nom_in_place(const Nom& n, const Val& v);
    // `imposed` must not be one of this state's own entries: the entries change before it is read again.
    bool unify_vals_in_place(const Substitution& imposed, const Nom& n);
    bool matches_in_place(const Val& v, Sym type);
    bool compare_in_place(const Val& left, Op op, const Val& right);
    bool merge_in_place(State other);

    // The entry that stands for `n`: the one at the end of its chain, created when missing.
    Substitution& terminal_entry(const Nom& n);

    // A copy with every variable passed through `table`.
    State rename_vars(Renaming& table) const;
    // `merge_in_place(other.rename_vars(table))`, without making the renamed copy.
    bool merge_renamed_in_place(const State& other, Renaming& table);

    // Rewrites `sub` so that each group of joined variables points at its first member in the order of the
    // state's own variables followed by `extra_noms`, values are reached directly, and nothing else stays.
    void canonicalize_substitutions(const std::vector<Nom>& extra_noms);
    // Removes every entry whose variable is not in `keep`.
    void prune_substitutions(const std::vector<Nom>& keep);

    // Every state in which a non-empty set of this state's pending facts and table calls of `predicate`
    // is satisfied by `values` and removed.
    static std::vector<State> discharge_matching_calls(State s, std::string_view predicate,
                                                       const Vals& values);

    // Whether the state calls the table of `key`, among its own calls or inside a negated subquery.
    bool calls_key(const rules::CacheKey& key) const;
    // Inserts the key of every tabled call, then of those in negated subqueries, depth first.
    template <class Set> void collect_tabled_call_keys(Set& out) const;
    template <class F> void map_negated_subqueries(F&& f) {
        if (negated_subqueries.empty_list())
            return;
        for (auto& q : negated_subqueries.mut())
            q = f(std::move(q));
    }

    // Over all parts except source information; agrees with ==.
    std::uint64_t hash() const;
    friend bool operator==(const State& a, const State& b);
};

// The forms of a state for people (query results, tables, test output) and for trace events.
std::string display(const State& s);
std::string debug(const State& s);

// Sorts pending facts and table calls into an order that depends only on what they say and on how their
// variables relate to `noms`.
void canonicalize_calls(State& s, const std::vector<Nom>& noms);
// True when the state is nothing but the query `predicate(args)` itself.
bool is_tautological_for_query(const State& s, std::string_view predicate, const std::vector<Nom>& args);

// ---- Answer sequences ----------------------------------------------------------------------------------

using Answer = std::expected<State, RecursionLimitExceeded>;

struct SizeHint {
    std::size_t lower = 0;
    std::optional<std::size_t> upper;
};

// A lazily evaluated sequence of answers, pulled one at a time.
class AnswerIter {
public:
    virtual ~AnswerIter() = default;
    virtual std::optional<Answer> next() = 0;
    virtual SizeHint size_hint() const { return {}; }
    // Drops up to `n` answers; returns how many were dropped.
    std::size_t skip(std::size_t n);
    // The answer at position `n` (from the current position), dropping the ones before it.
    std::optional<Answer> nth(std::size_t n);
};

using Answers = std::unique_ptr<AnswerIter>;

Answers no_answers();
Answers one_answer(State s);
Answers one_answer(std::optional<State> s);
Answers error_answer();
Answers answer_list(std::vector<State> states);
// Pulls every answer.
std::vector<Answer> collect(Answers a);

// ---- The solver step -----------------------------------------------------------------------------------

inline constexpr std::uint64_t kSoftRecursionLimit = 128;
inline constexpr std::uint64_t kHardRecursionLimit = 160;

// The per-query context of the solver step. Copies share the program, the static facts and the memo table.
struct QueryState {
    std::shared_ptr<const CompiledRules> compiled_rules;
    std::shared_ptr<const StaticFacts> static_facts;
    std::shared_ptr<rules::MemoTable> table;
    std::uint64_t recursion_depth = 0;
};

std::string debug(const QueryState& q);

// Evaluates `goal` on `state`: every state in which the goal holds, lazily, in the fixed order.
Answers run(State state, const GoalPtr& goal, QueryState qs);

// The deepest recursion depth that `run` reached on this thread; whoever measures a stretch of
// evaluation sets it first and restores it after.
std::uint64_t& deepest_recursion_depth();

// While one is alive on a thread, the answers that queries and memo table evaluations there collect are
// counted, each as one plus its bindings, pending facts and table calls (a rough measure of its memory),
// and past `limit` evaluation stops as if cut off at the recursion limit. For work that would rather fail
// than hold every answer of a rule with exponentially many (type generation).
class AnswerBudget {
public:
    explicit AnswerBudget(std::size_t limit);
    ~AnswerBudget();
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    // Counts one answer; false once the budget on this thread is spent. Always true without a budget.
    static bool spend(const State& answer);

private:
    std::optional<std::size_t> previous_;
};

template <class Set> void State::collect_tabled_call_keys(Set& out) const {
    for (const auto& c : table_calls) {
        if (!c.source || c.source->kind != FactSource::Kind::Tabled)
            continue;
        // The answers of one table call the same few keys over and over: in a small set, a key already
        // there is found by equality, which is cheaper than the ordered descent.
        if (out.size() <= 4 && std::find(out.begin(), out.end(), c.key) != out.end())
            continue;
        out.insert(c.key);
    }
    for (const auto& q : negated_subqueries) {
        for (const auto& s : q.states)
            s.collect_tabled_call_keys(out);
    }
}

} // namespace zarn_core::qe::stream

namespace zarn_core::qe {
using stream::Answer;
using stream::Answers;
using stream::Comparison;
using stream::NegatedSubquery;
using stream::PendingFact;
using stream::QueryState;
using stream::RecursionLimitExceeded;
using stream::Renaming;
using stream::State;
using stream::Substitution;
using stream::TableCall;
} // namespace zarn_core::qe

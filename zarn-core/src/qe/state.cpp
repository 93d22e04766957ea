// States, substitutions and unification.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "log.hpp"
#include "quick_hash.hpp"
#include "resolve.hpp"
#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe::stream {

namespace {

const Sym& integer_sym() {
    static const Sym s("Integer");
    return s;
}
const Sym& boolean_sym() {
    static const Sym s("Boolean");
    return s;
}
const Sym& string_sym() {
    static const Sym s("String");
    return s;
}

} // namespace

// ---- SubMap ---------------------------------------------------------------------------------------------

namespace {
// Chunks split when they grow past twice this size.
constexpr std::size_t kChunk = 32;
// The room a branch's chunk leaves for new entries. A branch changes an entry or two and then often adds
// a merged answer's new variables; with room for a couple only, most such chunks had to grow again at once.
constexpr std::size_t kBranchRoom = 8;

// The position of the first entry of `c` whose variable is not before `n`. Flattened, because the order of
// two variables, left to the compiler, stays a call at every step, and the call costs more than the step.
[[gnu::flatten]] std::size_t lower_position(const SubMapChunk& c, const Nom& n) {
    std::size_t lo = 0, hi = c.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (c[mid].first < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
} // namespace

void SubMap::set_chunks(std::vector<ChunkPtr> chunks) {
    one_.reset();
    if (chunks.size() == 1) {
        one_ = std::move(chunks.front());
        many_.assign({});
    } else {
        many_.assign(std::move(chunks));
    }
}

std::size_t SubMap::chunk_for(const Nom& n) const {
    const auto cs = chunk_list();
    if (cs.size() <= 1)
        return 0;
    // The first chunk whose last variable is not before `n`; past the end, the last chunk.
    std::size_t lo = 0, hi = cs.size();
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (cs[mid]->back().first < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == cs.size() ? cs.size() - 1 : lo;
}

const Substitution* SubMap::find_in_chunks(const Nom& n) const {
    if (size_ == 0)
        return nullptr;
    return scan(*chunk_list()[chunk_for(n)], n);
}

SubMap::ChunkPtr SubMap::branch(const Chunk& from, std::size_t room) {
    ChunkPtr c = ChunkPtr::make(from.size() + room);
    if (c->capacity() > Chunk::kMaxBorrowing) {
        for (const auto& e : from)
            c->emplace_back(e);
        return c;
    }
    Chunk* base = from.base_ ? from.base_ : const_cast<Chunk*>(&from);
    if (!from.base_) {
        // Every entry is borrowed from `from` itself.
        Chunk::copy_bytes(c->data(), from.data(), from.size());
        c->borrowed_ = (std::uint64_t{1} << from.size()) - 1;
    } else {
        // The entries `from` borrows come from the same base; its own ones are counted for the copy.
        for (std::size_t i = 0; i < from.size(); ++i) {
            if (from.borrowed(i))
                Chunk::copy_bytes(c->data() + i, from.data() + i, 1);
            else
                new (c->data() + i) Entry(from[i]);
        }
        c->borrowed_ = from.borrowed_;
    }
    c->size_ = from.size_;
    if (c->borrowed_) {
        base->refs_.fetch_add(1, std::memory_order_relaxed);
        c->base_ = base;
    }
    return c;
}

SubMap::ChunkPtr SubMap::grow(Chunk& full) {
    ChunkPtr c = ChunkPtr::make(2 * full.size() + 2);
    const bool keep_base = c->capacity() <= Chunk::kMaxBorrowing;
    for (std::size_t i = 0; i < full.size(); ++i) {
        if (full.borrowed(i) && !keep_base)
            new (c->data() + i) Entry(full[i]);
        else
            Chunk::copy_bytes(c->data() + i, full.data() + i, 1);
    }
    c->size_ = full.size_;
    if (keep_base) {
        c->base_ = std::exchange(full.base_, nullptr);
        c->borrowed_ = std::exchange(full.borrowed_, 0);
    }
    // What was moved out is dead in `full`; what was copied stays borrowed there until it goes.
    full.size_ = 0;
    full.borrowed_ = 0;
    return c;
}

template <class N> Substitution* SubMap::entry(N&& n, bool only_new) {
    if (size_ == 0) {
        // A state under evaluation soon holds a dozen variables or so: room for them from the start.
        one_ = ChunkPtr::make(16);
        one_->emplace_back(std::forward<N>(n), Substitution{});
        size_ = 1;
        return &one_->own(0).second;
    }
    const std::size_t ci = one_ ? 0 : chunk_for(n);
    ChunkPtr& slot = chunk_slots()[ci];
    const bool shared = slot.shared();
    // One search both finds the entry and places a new one.
    const Chunk& cur = *slot;
    const std::size_t pos = lower_position(cur, n);
    if (pos < cur.size() && cur[pos].first == n) {
        if (only_new)
            return nullptr;
        if (shared)
            slot = branch(cur, kBranchRoom);
        return &slot->own(pos).second;
    }
    if (shared)
        slot = branch(cur, kBranchRoom);
    else if (cur.size() == cur.capacity())
        slot = grow(*slot);
    slot->insert_at(pos, std::forward<N>(n));
    ++size_;
    if (slot->size() <= 2 * kChunk)
        return &slot->own(pos).second;
    // Split the full chunk in two halves; a chunk this large borrows nothing.
    Chunk& full = *slot;
    ChunkPtr upper = ChunkPtr::make(full.size() - kChunk + 2);
    Chunk::copy_bytes(upper->data(), full.data() + kChunk, full.size() - kChunk);
    upper->size_ = static_cast<std::uint32_t>(full.size() - kChunk);
    full.size_ = kChunk;
    ChunkPtr lower = slot;
    std::vector<ChunkPtr> cs(chunk_list().begin(), chunk_list().end());
    cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(ci) + 1, upper);
    set_chunks(std::move(cs));
    if (pos < kChunk)
        return &lower->own(pos).second;
    return &upper->own(pos - kChunk).second;
}

template Substitution* SubMap::entry<const Nom&>(const Nom&, bool);
template Substitution* SubMap::entry<Nom>(Nom&&, bool);

Substitution& SubMap::found_entry(const Nom& n, const Substitution* e) {
    ChunkPtr& slot = chunk_slots()[one_ ? 0 : chunk_for(n)];
    const std::size_t i = position_in(*slot, e);
    if (slot.shared())
        slot = branch(*slot, kBranchRoom);
    return slot->own(i).second;
}

bool SubMap::erase(const Nom& n) {
    if (!find(n))
        return false;
    const std::size_t ci = chunk_for(n);
    ChunkPtr& slot = chunk_slots()[ci];
    if (slot.shared()) {
        ChunkPtr copy = ChunkPtr::make(slot->size() - 1);
        for (const auto& e : *slot) {
            if (!(e.first == n))
                copy->emplace_back(e);
        }
        slot = std::move(copy);
    } else {
        slot->retain([&](const Entry& e) { return !(e.first == n); });
    }
    --size_;
    if (slot->size() == 0) {
        std::vector<ChunkPtr> cs(chunk_list().begin(), chunk_list().end());
        cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(ci));
        set_chunks(std::move(cs));
    }
    return true;
}

void SubMap::compact() {
    if (!one_ || one_.shared() || (!one_->base_ && one_->capacity() <= ChunkPtr::room_for(one_->size() + 2)))
        return;
    // A kept map holds its entries itself rather than keep a base alive for them.
    Chunk& cur = *one_;
    ChunkPtr exact = ChunkPtr::make(cur.size());
    for (std::size_t i = 0; i < cur.size(); ++i) {
        if (cur.borrowed(i))
            new (exact->data() + i) Entry(cur[i]);
        else
            Chunk::copy_bytes(exact->data() + i, cur.data() + i, 1);
    }
    exact->size_ = cur.size_;
    cur.size_ = 0;
    cur.borrowed_ = 0;
    one_ = std::move(exact);
}

void SubMap::assign_sorted(std::vector<Entry> entries) {
    size_ = entries.size();
    if (size_ <= kChunk) {
        // One chunk, or none: no list of chunks to build.
        one_.reset();
        many_.assign({});
        if (size_ == 0)
            return;
        one_ = ChunkPtr::make(size_);
        for (auto& e : entries)
            one_->emplace_back(std::move(e));
        return;
    }
    std::vector<ChunkPtr> cs;
    for (std::size_t i = 0; i < entries.size(); i += kChunk) {
        const std::size_t end = std::min(entries.size(), i + kChunk);
        auto c = ChunkPtr::make(end - i);
        for (std::size_t k = i; k < end; ++k)
            c->emplace_back(std::move(entries[k]));
        cs.push_back(std::move(c));
    }
    set_chunks(std::move(cs));
}

bool operator==(const SubMap& a, const SubMap& b) {
    if (a.size() != b.size())
        return false;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
        if (!(i->first == j->first) || !(i->second == j->second))
            return false;
    }
    return true;
}

// ---- Resolution ----------------------------------------------------------------------------------------

std::optional<Substitution> resolve_val(const SubMap& sub, const Nom& n) {
    return resolve_through([&](const Nom& m) { return sub.find(m); }, n);
}

std::optional<Sym> resolve_type(const SubMap& sub, const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
    case ValKind::CurrentUnixTime:
        return integer_sym();
    case ValKind::Bool:
        return boolean_sym();
    case ValKind::Str:
        return string_sym();
    case ValKind::BindParam:
        return v.as_bind_param()->type_;
    case ValKind::Literal:
        return v.as_literal()->tag;
    case ValKind::Var: {
        const ResolvedRef r = resolve_ref_through([&](const Nom& m) { return sub.find(m); }, *v.as_var());
        if (!r.found)
            return std::nullopt;
        if (r.type)
            return *r.type;
        // A chain that ends at an unbound variable without a type has no type.
        if (!r.val)
            return std::nullopt;
        return resolve_type(sub, *r.val);
    }
    }
    return std::nullopt;
}

namespace {

// A variable stands for its resolution (a bound value or the terminal variable); a variable without an
// entry and every other value stand for themselves. Read in place: valid until the substitutions change.
struct Side {
    const Val* val = nullptr;
    const Nom* var = nullptr;
    // The entry of `var`; null when it has none.
    const Substitution* entry = nullptr;

    bool same_as(const Side& o) const {
        if (var || o.var)
            return var && o.var && *var == *o.var;
        return *val == *o.val;
    }
    bool is_bind_param() const { return val && val->as_bind_param(); }
    Val copy() const { return var ? Val::var(*var) : *val; }
};

Side side_of(const SubMap& sub, const Val& v) {
    const Nom* n = v.as_var();
    if (!n)
        return {&v, nullptr};
    const ResolvedRef r = resolve_ref_through([&](const Nom& m) { return sub.find(m); }, *n);
    if (!r.found)
        return {nullptr, n};
    if (r.val)
        return {r.val, nullptr};
    return {nullptr, r.terminal, r.terminal_entry};
}

// Joins `a` and `b`, distinct variables that end their chains without a value: `a` comes to point at `b`,
// and a type of `a` passes to `b`, whose own type must agree with it. This is what unifying the two comes
// to, without walking to the terminals again or counting the variables for copies of them.
bool join_terminals(SubMap& sub, const Side& a, const Nom& b) {
    // Copied first: `b` may lie in an entry that the write below moves.
    Val to_b = Val::var(b);
    // A copy of a variable without an entry is added: inserting may move the entries it points into.
    Substitution* ea = a.entry ? &sub.found_entry(*a.var, a.entry) : sub.add(Nom(*a.var));
    const std::optional<Sym> type = ea->optional_type();
    *ea = Substitution{std::move(to_b), std::nullopt};
    if (!type)
        return true;
    const Nom& bn = *ea->val()->as_var();
    const Substitution* eb = sub.find(bn);
    if (eb && eb->type())
        return *eb->type() == *type;
    Substitution* w = eb ? &sub.found_entry(bn, eb) : sub.add(Nom(bn));
    w->set_type(type);
    return true;
}

} // namespace

// ---- Operations ----------------------------------------------------------------------------------------

Substitution& State::terminal_entry(const Nom& n) {
    // Walk the chain, remembering the type of the last entry passed that has one (the nearest to the
    // terminal), then fill the terminal's missing type from it.
    std::optional<Sym> nearest;
    const Nom* cur = &n;
    const Substitution* e = nullptr;
    for (;;) {
        e = sub.find(*cur);
        if (!e || !e->val() || !e->val()->is_var())
            break;
        if (e->type())
            nearest = *e->type();
        cur = e->val()->as_var();
    }
    Substitution* t = nullptr;
    if (e) {
        t = &sub.found_entry(*cur, e);
    } else {
        // Inserting may move the entries that `cur` points into.
        const Nom end = *cur;
        t = &sub.entry(end);
    }
    if (!t->type() && nearest)
        t->set_type(nearest);
    return *t;
}

bool State::calls_key(const rules::CacheKey& key) const {
    for (const auto& c : table_calls) {
        if (c.key == key)
            return true;
    }
    for (const auto& q : negated_subqueries) {
        for (const auto& inner : q.states) {
            if (inner.calls_key(key))
                return true;
        }
    }
    return false;
}

namespace {

// Whether a value that is neither a variable nor a bind parameter has the type.
bool plain_ground_has_type(const Val& v, Sym type) {
    switch (v.kind()) {
    case ValKind::Num:
    case ValKind::CurrentUnixTime:
        return type == integer_sym();
    case ValKind::Bool:
        return type == boolean_sym();
    case ValKind::Str:
        return type == string_sym();
    case ValKind::Literal:
        return v.as_literal()->tag == type;
    default:
        return false;
    }
}

} // namespace

bool State::matches_in_place(const Val& v, Sym type) {
    // The value `v` resolves to, read in place; a variable at the end of a chain is handled below.
    const Val* resolved = &v;
    const Nom* end = nullptr;
    // The entry of `end`, which holds no value; null when it has none.
    const Substitution* end_entry = nullptr;
    if (const Nom* n = v.as_var()) {
        const ResolvedRef r = resolve_ref_through([&](const Nom& m) { return sub.find(m); }, *n);
        if (!r.found) {
            end = n;
        } else if (r.val) {
            resolved = r.val;
        } else {
            end = r.terminal;
            end_entry = r.terminal_entry;
        }
    }
    if (end) {
        // A terminal that already has its type decides without a write: reaching it for writing would
        // clone the chunk that the state shares with its siblings.
        if (end_entry && end_entry->type())
            return *end_entry->type() == type;
        // The terminal's entry for writing, as `terminal_entry` reaches it from the terminal itself.
        Substitution* e = nullptr;
        if (end_entry) {
            e = &sub.found_entry(*end, end_entry);
        } else {
            const Nom term = *end;
            e = &sub.entry(term);
        }
        if (!e->type()) {
            e->set_type(type);
            return true;
        }
        return *e->type() == type;
    }
    const Val& x = *resolved;
    if (const auto* p = x.as_bind_param())
        return p->type_ == type;
    // Variables were resolved to their terminal above.
    return plain_ground_has_type(x, type);
}

bool State::unify_in_place(const Val& left, const Val& right) {
    const Side ls = side_of(sub, left);
    const Side rs = side_of(sub, right);
    if (ls.same_as(rs))
        return true;
    if (ls.var && rs.var)
        return join_terminals(sub, ls, *rs.var);
    // Copies: what follows changes the substitutions that the sides point into.
    const Val l = ls.copy();
    const Val r = rs.copy();
    if (const Nom* a = l.as_var())
        return unify_nom_in_place(*a, r);
    if (const Nom* b = r.as_var())
        return unify_nom_in_place(*b, l);
    if (const auto* p = l.as_bind_param()) {
        if (!matches_in_place(r, p->type_))
            return false;
        comparisons.push_back(Comparison{r, Op::EqualTo, l});
        return true;
    }
    if (const auto* p = r.as_bind_param()) {
        if (!matches_in_place(l, p->type_))
            return false;
        comparisons.push_back(Comparison{l, Op::EqualTo, r});
        return true;
    }
    return false;
}

bool State::cannot_unify(const Val& left, const Val& right) const {
    const Side l = side_of(sub, left);
    const Side r = side_of(sub, right);
    if (l.var || r.var || l.is_bind_param() || r.is_bind_param() || l.same_as(r))
        return false;
    return true;
}

namespace {

// A value that resolves to itself and unifies with another such value exactly when the two are equal.
bool is_plain_ground(const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
    case ValKind::Bool:
    case ValKind::Str:
    case ValKind::CurrentUnixTime:
    case ValKind::Literal:
        return true;
    default:
        return false;
    }
}

} // namespace

bool State::unify_nom_in_place(const Nom& n, const Val& v) {
    if (const Nom* m = v.as_var(); m && *m == n)
        return true;
    Substitution& e = terminal_entry(n);
    if (is_plain_ground(v)) {
        // `n` now resolves to `v` itself: what the terminal imposed is checked against `v` directly, with the
        // outcome the general path gives, and nothing else changes.
        std::optional<Sym> type = e.optional_type();
        std::optional<Val> old = e.take_val();
        e.set_type(std::nullopt);
        e.set_val(v);
        if (type && !plain_ground_has_type(v, *type))
            return false;
        if (old && is_plain_ground(*old))
            return *old == v;
        if (old)
            return unify_in_place(*old, Val::var(n));
        return true;
    }
    const Substitution old = std::move(e);
    e = Substitution{v, std::nullopt};
    return unify_vals_in_place(old, n);
}

bool State::unify_vals_in_place(const Substitution& imposed, const Nom& n) {
    if (imposed.type() && !matches_in_place(Val::var(n), *imposed.type()))
        return false;
    if (imposed.val() && !unify_in_place(*imposed.val(), Val::var(n)))
        return false;
    return true;
}

bool State::compare_in_place(const Val& left, Op op, const Val& right) {
    comparisons.push_back(Comparison{left, op, right});
    if (op == Op::NotEqualTo)
        return true;
    return matches_in_place(left, integer_sym()) && matches_in_place(right, integer_sym());
}

namespace {

// Unifies one entry of a state being merged into `s`; false on a contradiction. `e` is taken when `n` is new
// to `s`.
// `n` is taken too when it is moved.
template <class N, class E> bool merge_entry(State& s, N&& n, E&& e) {
    // Most variables of a merged answer are new here and hold a plain value or only a type: unifying
    // would only add the same entry, after resolving both sides.
    if (e.val() ? is_plain_ground(*e.val()) && !e.type() : e.type() != nullptr) {
        if (Substitution* added = s.sub.add(std::forward<N>(n))) {
            *added = std::forward<E>(e);
            return true;
        }
    }
    return s.unify_vals_in_place(e, n);
}

// Unifies each entry of a state being merged into `s`, in order; false on a contradiction.
bool merge_entries(State& s, const SubMap& entries) {
    for (const auto& [n, e] : entries) {
        if (!merge_entry(s, n, e))
            return false;
    }
    return true;
}
// The same for the entries of a renamed copy, which are taken.
bool merge_entries(State& s, std::vector<SubMap::Entry>&& entries) {
    for (auto& [n, e] : entries) {
        if (!merge_entry(s, std::move(n), std::move(e)))
            return false;
    }
    return true;
}

template <class T> void append(CowVec<T>& into, std::vector<T> items) {
    if (items.empty())
        return;
    if (into.empty_list()) {
        into.assign(std::move(items));
        return;
    }
    auto& v = into.mut();
    v.insert(v.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// A list that the merged state alone holds (a renamed answer's) hands its items over.
template <class T> void append(CowVec<T>& into, CowVec<T>& from) {
    if (from.empty_list())
        return;
    if (into.empty_list()) {
        into = std::move(from);
        return;
    }
    append(into, from.take());
}

} // namespace

bool State::merge_in_place(State other) {
    if (log::enabled(log::Level::Trace, kStreamTarget))
        log::trace(kStreamTarget, "merge self={} other={}", debug(*this), debug(other));
    if (!merge_entries(*this, other.sub))
        return false;
    for (const auto& c : other.comparisons) {
        if (!compare_in_place(c.left, c.op, c.right))
            return false;
    }
    append(facts, other.facts);
    append(negated_subqueries, other.negated_subqueries);
    append(table_calls, other.table_calls);
    return true;
}

std::optional<State> State::unify(State s, const Val& left, const Val& right) {
    if (!s.unify_in_place(left, right))
        return std::nullopt;
    return s;
}
std::optional<State> State::unify_nom(State s, const Nom& n, const Val& v) {
    if (!s.unify_nom_in_place(n, v))
        return std::nullopt;
    return s;
}
std::optional<State> State::unify_vals(State s, Substitution imposed, const Nom& n) {
    if (!s.unify_vals_in_place(imposed, n))
        return std::nullopt;
    return s;
}
std::optional<State> State::matches(State s, const Val& v, Sym type) {
    if (!s.matches_in_place(v, type))
        return std::nullopt;
    return s;
}
std::optional<State> State::compare(State s, const Val& left, Op op, const Val& right) {
    if (!s.compare_in_place(left, op, right))
        return std::nullopt;
    return s;
}
std::optional<State> State::merge(State s, State other) {
    if (!s.merge_in_place(std::move(other)))
        return std::nullopt;
    return s;
}

// ---- Renaming ------------------------------------------------------------------------------------------

void Renaming::keep(const Nom& n) {
    if (map_.empty() && list_.size() < kScanned) {
        list_.emplace_back(n, n);
        return;
    }
    if (map_.empty()) {
        for (auto& [from, to] : list_)
            map_.emplace(std::move(from), std::move(to));
        list_.clear();
    }
    map_.emplace(n, n);
}

Nom Renaming::rename(const Nom& n) {
    if (map_.empty()) {
        for (const auto& [from, to] : list_) {
            if (from == n)
                return to;
        }
        Nom fresh = Nom::from_display(n);
        if (list_.size() < kScanned) {
            if (list_.empty())
                list_.reserve(8);
            list_.emplace_back(n, fresh);
            return fresh;
        }
        map_.reserve(2 * kScanned);
        for (auto& [from, to] : list_)
            map_.emplace(std::move(from), std::move(to));
        list_.clear();
        map_.emplace(n, fresh);
        return fresh;
    }
    auto it = map_.find(n);
    if (it != map_.end())
        return it->second;
    Nom fresh = Nom::from_display(n);
    map_.emplace(n, fresh);
    return fresh;
}

namespace {

std::vector<Nom> rename_noms(const std::vector<Nom>& noms, Renaming& t) {
    std::vector<Nom> out;
    out.reserve(noms.size());
    for (const auto& n : noms)
        out.push_back(t.rename(n));
    return out;
}

Val rename_val(const Val& v, Renaming& t) {
    if (const Nom* n = v.as_var())
        return Val::var(t.rename(*n));
    return v;
}

// One entry passed through a renaming: its value's variable is met before its own.
SubMap::Entry renamed_entry(const SubMap::Entry& entry, Renaming& t) {
    const auto& [n, s] = entry;
    Substitution r{s.val() ? rename_val(*s.val(), t) : Val::none(), s.optional_type()};
    return {t.rename(n), std::move(r)};
}

// The parts of a state passed through a renaming, each made in the order `State::rename_vars` meets its
// variables: the entries (sorted by their new variables), the facts, the table calls, the comparisons.
std::vector<SubMap::Entry> renamed_entries(const SubMap& sub, Renaming& t) {
    std::vector<SubMap::Entry> entries;
    entries.reserve(sub.size());
    for (const auto& e : sub)
        entries.push_back(renamed_entry(e, t));
    // New variables keep their texts, so the entries mostly come sorted already: checking costs the
    // comparisons of a sort without its moves.
    const auto by_var = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), by_var))
        std::sort(entries.begin(), entries.end(), by_var);
    // A renaming gives distinct variables distinct new ones: the sorted entries have no repeats.
    return entries;
}

std::vector<PendingFact> renamed_facts(const CowVec<PendingFact>& facts, Renaming& t) {
    std::vector<PendingFact> out;
    out.reserve(facts.size());
    for (const auto& f : facts)
        out.push_back(PendingFact{f.source_info, f.source, rename_noms(f.args, t), f.predicate});
    return out;
}

std::vector<TableCall> renamed_calls(const CowVec<TableCall>& calls, Renaming& t) {
    std::vector<TableCall> out;
    out.reserve(calls.size());
    for (const auto& c : calls)
        out.push_back(TableCall{c.source_info, c.source, c.key, rename_noms(c.args, t)});
    return out;
}

std::vector<Comparison> renamed_comparisons(const CowVec<Comparison>& comparisons, Renaming& t) {
    std::vector<Comparison> out;
    out.reserve(comparisons.size());
    for (const auto& c : comparisons)
        out.push_back(Comparison{rename_val(c.left, t), c.op, rename_val(c.right, t)});
    return out;
}

} // namespace

State State::rename_vars(Renaming& t) const {
    State out;
    if (!sub.empty())
        out.sub.assign_sorted(renamed_entries(sub, t));
    out.facts.assign(renamed_facts(facts, t));
    out.table_calls.assign(renamed_calls(table_calls, t));
    out.comparisons.assign(renamed_comparisons(comparisons, t));
    if (!negated_subqueries.empty_list()) {
        auto& v = out.negated_subqueries.mut();
        for (const auto& q : negated_subqueries) {
            NegatedSubquery nq{q.source_info, rename_noms(q.vars, t), {}};
            nq.states.reserve(q.states.size());
            for (const auto& s : q.states)
                nq.states.push_back(s.rename_vars(t));
            v.push_back(std::move(nq));
        }
    }
    return out;
}

namespace {

// Whether renaming keeps the order of the entries: new variables keep their texts, so only entries of one
// text can change places.
bool texts_differ(const SubMap& sub) {
    const Nom* last = nullptr;
    for (const auto& [n, e] : sub) {
        if (last && last->name() == n.name())
            return false;
        last = &n;
    }
    return true;
}

} // namespace

bool State::merge_renamed_in_place(const State& other, Renaming& t) {
    // The trace tells the renamed state; negated subqueries are renamed state by state.
    if (!other.negated_subqueries.empty_list() || log::enabled(log::Level::Trace, kStreamTarget))
        return merge_in_place(other.rename_vars(t));
    // Every part is renamed, in the order of the renamed copy, even past a contradiction: the renaming is
    // shared with the entry's other answers, and must make the same variables in the same order for them.
    // Merging makes no variables, so entries that keep their order are merged as they are renamed.
    bool ok = true;
    if (texts_differ(other.sub)) {
        for (const auto& entry : other.sub) {
            auto [n, e] = renamed_entry(entry, t);
            ok = ok && merge_entry(*this, std::move(n), std::move(e));
        }
    } else {
        ok = merge_entries(*this, renamed_entries(other.sub, t));
    }
    auto other_facts = renamed_facts(other.facts, t);
    auto other_calls = renamed_calls(other.table_calls, t);
    const auto other_comparisons = renamed_comparisons(other.comparisons, t);
    if (!ok)
        return false;
    for (const auto& c : other_comparisons) {
        if (!compare_in_place(c.left, c.op, c.right))
            return false;
    }
    append(facts, std::move(other_facts));
    append(table_calls, std::move(other_calls));
    return true;
}

// ---- Equality and hashing ------------------------------------------------------------------------------

bool operator==(const State& a, const State& b) {
    if (!(a.sub == b.sub))
        return false;
    if (a.facts.size() != b.facts.size() || a.table_calls.size() != b.table_calls.size() ||
        a.negated_subqueries.size() != b.negated_subqueries.size() ||
        a.comparisons.size() != b.comparisons.size())
        return false;
    for (std::size_t i = 0; i < a.facts.size(); ++i) {
        if (a.facts[i].predicate != b.facts[i].predicate || a.facts[i].args != b.facts[i].args)
            return false;
    }
    for (std::size_t i = 0; i < a.table_calls.size(); ++i) {
        if (!(a.table_calls[i].key == b.table_calls[i].key) || a.table_calls[i].args != b.table_calls[i].args)
            return false;
    }
    for (std::size_t i = 0; i < a.negated_subqueries.size(); ++i) {
        const auto& x = a.negated_subqueries[i];
        const auto& y = b.negated_subqueries[i];
        if (x.vars != y.vars || x.states.size() != y.states.size())
            return false;
        for (std::size_t k = 0; k < x.states.size(); ++k) {
            if (!(x.states[k] == y.states[k]))
                return false;
        }
    }
    return a.comparisons.get() == b.comparisons.get();
}

namespace {

// The hash only picks the bucket that a state is compared in, within this process: a quick one serves.
void hash_noms(QuickHasher& h, const std::vector<Nom>& noms) {
    h.write_u64(noms.size());
    for (const auto& n : noms)
        h.write_u64(n.serial());
}

// Through the hashes that the list keeps of its entries.
void hash_key_types(QuickHasher& h, const rules::KeyTypes& l) {
    h.write_u64(l.size());
    for (const std::size_t x : l.entry_hashes())
        h.write_u64(x);
}

void hash_state(QuickHasher& h, const State& s) {
    h.write_u64(s.sub.size());
    for (const auto& [n, e] : s.sub) {
        h.write_u64(n.serial());
        h.write_u8(e.val() ? 1 : 0);
        if (e.val())
            e.val()->hash_into(h);
        h.write_u8(e.type() ? 1 : 0);
        if (e.type())
            h.write(e.type()->view());
    }
    h.write_u64(s.facts.size());
    for (const auto& f : s.facts) {
        h.write(f.predicate.view());
        hash_noms(h, f.args);
    }
    h.write_u64(s.table_calls.size());
    for (const auto& c : s.table_calls) {
        h.write(c.key.name);
        h.write_u64(c.key.rule_id);
        hash_key_types(h, c.key.parameters);
        hash_key_types(h, c.key.types);
        hash_noms(h, c.args);
    }
    h.write_u64(s.negated_subqueries.size());
    for (const auto& q : s.negated_subqueries) {
        hash_noms(h, q.vars);
        h.write_u64(q.states.size());
        for (const auto& st : q.states)
            hash_state(h, st);
    }
    h.write_u64(s.comparisons.size());
    for (const auto& c : s.comparisons) {
        c.left.hash_into(h);
        h.write_u8(static_cast<std::uint8_t>(c.op));
        c.right.hash_into(h);
    }
}

} // namespace

std::uint64_t State::hash() const {
    QuickHasher h;
    hash_state(h, *this);
    return h.finish();
}

} // namespace zarn_core::qe::stream

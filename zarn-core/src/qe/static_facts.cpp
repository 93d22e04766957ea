#include "zarn_core/qe/static_facts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "quick_hash.hpp"
#include "resolve.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/siphash.hpp"

namespace zarn_core::qe {

using zarn_ast::terms::ConcreteValue;

Val to_val(const ConcreteValue& v) {
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return Val::boolean(*v.as_boolean());
    case ConcreteValue::Kind::Literal:
        return Val::literal(v.as_literal()->tag, v.as_literal()->id);
    case ConcreteValue::Kind::Number:
        return Val::num(*v.as_number());
    case ConcreteValue::Kind::String:
        return Val::str(*v.as_string());
    }
    return Val::boolean(false);
}

std::optional<ConcreteValue> to_concrete(const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
        return ConcreteValue::number(*v.as_num());
    case ValKind::Bool:
        return ConcreteValue::boolean(*v.as_bool());
    case ValKind::Str:
        return ConcreteValue::string(*v.as_str());
    case ValKind::Literal:
        return ConcreteValue::literal(zarn_ast::terms::LiteralValue{v.as_literal()->tag, v.as_literal()->id});
    default:
        return std::nullopt;
    }
}

namespace {

[[noreturn]] void out_of_bounds(std::size_t len, std::size_t index) {
    std::fputs(fmt::format("index out of bounds: the len is {} but the index is {}\n", len, index).c_str(),
               stderr);
    std::abort();
}

} // namespace

namespace {

// Whether `v` is a value a fact can hold.
bool is_ground(const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
    case ValKind::Bool:
    case ValKind::Str:
    case ValKind::Literal:
        return true;
    default:
        return false;
    }
}

// The engine value of a fact's value, taking its text instead of copying it.
Val take_val(ConcreteValue& v) {
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return Val::boolean(*v.as_boolean());
    case ConcreteValue::Kind::Literal: {
        auto& lit = std::get<zarn_ast::terms::LiteralValue>(v.value);
        return Val::literal(lit.tag, std::move(lit.id));
    }
    case ConcreteValue::Kind::Number:
        return Val::num(*v.as_number());
    case ConcreteValue::Kind::String:
        return Val::str(std::move(std::get<std::string>(v.value)));
    }
    return Val::boolean(false);
}

// The kind of a ground syntax value as a fact's value; a kind no fact holds never reaches here.
ConcreteValue::Kind kind_of(const zarn_ast::Value& v) {
    switch (v.kind()) {
    case zarn_ast::Value::Kind::Boolean:
        return ConcreteValue::Kind::Boolean;
    case zarn_ast::Value::Kind::Literal:
        return ConcreteValue::Kind::Literal;
    case zarn_ast::Value::Kind::Number:
        return ConcreteValue::Kind::Number;
    default:
        return ConcreteValue::Kind::String;
    }
}
ConcreteValue::Kind kind_of(const ConcreteValue& v) {
    return v.kind();
}

// The type name of a fact's value or of a ground syntax value.
template <class V> std::string_view type_name_in_row(const V& v) {
    switch (kind_of(v)) {
    case ConcreteValue::Kind::Boolean:
        return "Boolean";
    case ConcreteValue::Kind::Literal:
        return v.as_literal()->tag.view();
    case ConcreteValue::Kind::Number:
        return "Integer";
    case ConcreteValue::Kind::String:
        return "String";
    }
    return {};
}

// The engine value of a ground syntax value, copying its text.
Val take_val(const zarn_ast::Value& v) {
    switch (kind_of(v)) {
    case ConcreteValue::Kind::Boolean:
        return Val::boolean(*v.as_boolean());
    case ConcreteValue::Kind::Literal:
        return Val::literal(v.as_literal()->tag, v.as_literal()->id);
    case ConcreteValue::Kind::Number:
        return Val::num(v.as_number()->value);
    case ConcreteValue::Kind::String:
        return Val::str(*v.as_string());
    }
    return Val::boolean(false);
}

// Whether `v` and the fact's or syntax value `c` are the same text, or the same literal.
template <class V> bool same_text(const Val& v, const V& c) {
    if (const auto* text = c.as_string()) {
        const auto* mine = v.as_str();
        return mine && *mine == *text;
    }
    if (const auto* lit = c.as_literal()) {
        const auto* mine = v.as_literal();
        return mine && mine->tag == lit->tag && mine->id == lit->id;
    }
    return false;
}

// A row of syntax values, read by position as a `FactRow` is.
struct SyntaxRow {
    std::span<const zarn_ast::Value* const> values;
    std::size_t size() const { return values.size(); }
    const zarn_ast::Value& operator[](std::size_t k) const { return *values[k]; }
};

FactRow to_row(const Val* vals, std::size_t n) {
    FactRow row;
    row.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
        row.push_back(*to_concrete(vals[k]));
    return row;
}

// The order of the values as facts (`ConcreteValue`): booleans, literals, numbers, then strings.
int kind_rank(ValKind k) {
    switch (k) {
    case ValKind::Bool:
        return 0;
    case ValKind::Literal:
        return 1;
    case ValKind::Num:
        return 2;
    default:
        return 3;
    }
}

std::strong_ordering compare_as_facts(const Val& a, const Val& b) {
    if (a.kind() != b.kind())
        return kind_rank(a.kind()) <=> kind_rank(b.kind());
    switch (a.kind()) {
    case ValKind::Bool:
        return *a.as_bool() <=> *b.as_bool();
    case ValKind::Num:
        return *a.as_num() <=> *b.as_num();
    case ValKind::Str:
        return *a.as_str() <=> *b.as_str();
    case ValKind::Literal: {
        const auto& x = *a.as_literal();
        const auto& y = *b.as_literal();
        if (auto c = x.tag <=> y.tag; c != 0)
            return c;
        return x.id <=> y.id;
    }
    default:
        return std::strong_ordering::equal;
    }
}

// A row's hash for the set of rows of one table. A column holds one kind of value throughout (the types
// name the table), so the kinds need not be hashed; a literal's tag is hashed as its name's own hash.
void write_value(QuickHasher& h, const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
        h.write_i64(*v.as_num());
        break;
    case ValKind::Bool:
        h.write_u8(*v.as_bool() ? 1 : 0);
        break;
    case ValKind::Str:
        h.write(*v.as_str());
        break;
    case ValKind::Literal:
        h.write_u64(v.as_literal()->tag.hash());
        h.write(v.as_literal()->id);
        break;
    default:
        v.hash_into(h);
        break;
    }
}

std::uint64_t row_hash(const Val* vals, std::size_t n) {
    QuickHasher h;
    for (std::size_t k = 0; k < n; ++k)
        write_value(h, vals[k]);
    return h.finish();
}

std::uint64_t value_hash(const Val& v) {
    QuickHasher h;
    write_value(h, v);
    return h.finish();
}

} // namespace

std::string_view type_name_of(const ConcreteValue& v) {
    return type_name_in_row(v);
}

// One table: its values row after row, an open-addressing set of row positions by hash for dropping
// repeated rows, and the views made when first read.
struct FactTables::Table {
    explicit Table(std::size_t columns) : arity(columns) {
        index.reserve(columns);
        for (std::size_t k = 0; k < columns; ++k)
            index.push_back(std::make_unique<LazyColumn>());
    }

    std::size_t arity;
    std::size_t count = 0;
    std::vector<Val> vals;
    std::vector<std::uint64_t> hashes;
    // Row position + 1 per slot, 0 when empty; the size is a power of two at least twice the rows.
    std::vector<std::uint32_t> slots;

    // A list of rows made at first read under a once-flag (the store is shared read-only between running
    // queries); rows inserted after it was made are added to it.
    struct LazyRows {
        std::once_flag made;
        std::atomic<bool> ready{false};
        std::vector<FactRow> rows;
    };
    LazyRows ordered;
    std::unique_ptr<LazyRows> sorted = std::make_unique<LazyRows>();

    // A column's value index, made the first time a lookup needs it: most columns of most stores (a test
    // run's copy is compiled for a handful of queries) are never looked up by value. Rules compiled from
    // the facts look rows up while the store is still being filled: a row inserted after its column's
    // index was made is added to it. The rows of one value are chained in ascending order through `next`,
    // so the whole index is three flat lists however many values the column holds.
    struct LazyColumn {
        std::once_flag made;
        std::atomic<bool> ready{false};
        struct Group {
            std::uint64_t hash;
            std::uint32_t first;
            std::uint32_t last;
            std::uint32_t count;
        };
        std::vector<Group> groups;
        // Group + 1 per slot, 0 when empty; the size is a power of two at least twice the groups.
        std::vector<std::uint32_t> slots;
        std::vector<std::uint32_t> next;

        const Group* find(const Table& t, std::size_t column, const Val& v, std::uint64_t hash) const {
            if (slots.empty())
                return nullptr;
            const std::size_t mask = slots.size() - 1;
            for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
                const std::uint32_t s = slots[i];
                if (s == 0)
                    return nullptr;
                const Group& g = groups[s - 1];
                if (g.hash == hash && t.row(g.first)[column] == v)
                    return &g;
            }
        }

        void place(std::uint32_t group) {
            const std::size_t mask = slots.size() - 1;
            for (std::size_t i = groups[group].hash & mask;; i = (i + 1) & mask) {
                if (slots[i] == 0) {
                    slots[i] = group + 1;
                    return;
                }
            }
        }

        void add(const Table& t, std::size_t column, std::uint32_t pos) {
            const Val& v = t.row(pos)[column];
            const std::uint64_t hash = value_hash(v);
            next.push_back(pos);
            if (const Group* g = find(t, column, v, hash)) {
                auto& group = const_cast<Group&>(*g);
                next[group.last] = pos;
                group.last = pos;
                ++group.count;
                return;
            }
            groups.push_back(Group{hash, pos, pos, 1});
            if (slots.size() < 2 * groups.size()) {
                slots.assign(std::max<std::size_t>(16, slots.size() * 2), 0);
                for (std::uint32_t g = 0; g < groups.size(); ++g)
                    place(g);
            } else {
                place(static_cast<std::uint32_t>(groups.size() - 1));
            }
        }
    };
    std::vector<std::unique_ptr<LazyColumn>> index;

    const Val* row(std::size_t pos) const { return vals.data() + pos * arity; }

    bool same_row(std::size_t pos, const Val* other) const {
        const Val* mine = row(pos);
        for (std::size_t k = 0; k < arity; ++k) {
            if (!(mine[k] == other[k]))
                return false;
        }
        return true;
    }

    void place(std::uint32_t pos) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = hashes[pos] & mask;; i = (i + 1) & mask) {
            if (slots[i] == 0) {
                slots[i] = pos + 1;
                return;
            }
        }
    }

    // Keeps the row just appended to `vals` unless an equal row is already there.
    bool keep_last_row() {
        const auto pos = static_cast<std::uint32_t>(count);
        const Val* fresh = row(pos);
        const std::uint64_t hash = row_hash(fresh, arity);
        if (slots.size() < 2 * (count + 1)) {
            slots.assign(std::max<std::size_t>(16, slots.size() * 2), 0);
            for (std::uint32_t p = 0; p < count; ++p)
                place(p);
        }
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t s = slots[i];
            if (s == 0) {
                slots[i] = pos + 1;
                break;
            }
            if (hashes[s - 1] == hash && same_row(s - 1, fresh))
                return false;
        }
        hashes.push_back(hash);
        ++count;
        return true;
    }

    const std::vector<FactRow>& ordered_rows() const {
        auto& lazy = const_cast<LazyRows&>(ordered);
        if (!lazy.ready.load(std::memory_order_acquire))
            std::call_once(lazy.made, [&] {
                lazy.rows.reserve(count);
                for (std::size_t pos = 0; pos < count; ++pos)
                    lazy.rows.push_back(to_row(row(pos), arity));
                lazy.ready.store(true, std::memory_order_release);
            });
        return lazy.rows;
    }

    // The row positions in row order.
    std::vector<std::uint32_t> sorted_positions() const {
        std::vector<std::uint32_t> order(count);
        for (std::uint32_t pos = 0; pos < count; ++pos)
            order[pos] = pos;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const Val* x = row(a);
            const Val* y = row(b);
            for (std::size_t k = 0; k < arity; ++k) {
                if (auto c = compare_as_facts(x[k], y[k]); c != 0)
                    return c < 0;
            }
            return false;
        });
        return order;
    }

    const std::vector<FactRow>& sorted_rows() const {
        auto& lazy = *sorted;
        if (!lazy.ready.load(std::memory_order_acquire))
            std::call_once(lazy.made, [&] {
                const auto order = sorted_positions();
                lazy.rows.reserve(count);
                for (auto pos : order)
                    lazy.rows.push_back(to_row(row(pos), arity));
                lazy.ready.store(true, std::memory_order_release);
            });
        return lazy.rows;
    }

    RowsWith rows_with(std::size_t column, const Val& value) const {
        if (column >= index.size())
            return {};
        LazyColumn& col = *index[column];
        // Once made, the index is read without passing through the once-flag.
        if (!col.ready.load(std::memory_order_acquire))
            std::call_once(col.made, [&] {
                col.next.reserve(count);
                for (std::size_t pos = 0; pos < count; ++pos)
                    col.add(*this, column, static_cast<std::uint32_t>(pos));
                col.ready.store(true, std::memory_order_release);
            });
        const auto* g = col.find(*this, column, value, value_hash(value));
        return g ? RowsWith{g->first, g->count, &col.next} : RowsWith{};
    }
};

FactTables::FactTables() = default;
FactTables::FactTables(FactTables&&) noexcept = default;
FactTables& FactTables::operator=(FactTables&&) noexcept = default;
FactTables::~FactTables() = default;

const std::vector<FactRow>& FactTables::operator[](std::size_t table) const {
    if (table >= tables_.size())
        out_of_bounds(tables_.size(), table);
    return tables_[table]->sorted_rows();
}

template <class Row> std::size_t StaticFacts::table_for(std::string_view predicate, const Row& row) {
    static const zarn_ast::terms::Symbol no_tag;
    auto kind_and_tag = [](const auto& v) {
        const auto* lit = v.as_literal();
        return std::pair{qe::kind_of(v), lit ? lit->tag : no_tag};
    };
    for (const auto& recent : recent_) {
        if (recent.kinds.size() != row.size() || recent.predicate != predicate)
            continue;
        bool same = true;
        for (std::size_t k = 0; k < row.size() && same; ++k)
            same = kind_and_tag(row[k]) == recent.kinds[k];
        if (same)
            return recent.index;
    }
    std::vector<std::string> types;
    types.reserve(row.size());
    for (std::size_t k = 0; k < row.size(); ++k)
        types.emplace_back(type_name_in_row(row[k]));
    auto& inner = tables[std::string(predicate)];
    auto it = inner.find(types);
    if (it == inner.end()) {
        facts.tables_.push_back(std::make_unique<FactTables::Table>(types.size()));
        zarn_ast::facts::FactPattern pattern{zarn_ast::terms::Symbol(predicate), {}};
        for (const auto& t : types)
            pattern.args.push_back(zarn_ast::facts::PatternArg::type(zarn_ast::terms::Symbol(t)));
        patterns.push_back(std::make_shared<const zarn_ast::facts::FactPattern>(std::move(pattern)));
        it = inner.emplace(types, StaticFactTableId{facts.size() - 1}).first;
    }
    std::vector<std::pair<ConcreteValue::Kind, zarn_ast::terms::Symbol>> kinds;
    kinds.reserve(row.size());
    for (std::size_t k = 0; k < row.size(); ++k)
        kinds.push_back(kind_and_tag(row[k]));
    RecentTable recent{std::string(predicate), std::move(kinds), it->second.index};
    if (recent_.size() < kRecentTables)
        recent_.push_back(std::move(recent));
    else
        recent_[next_recent_++ % kRecentTables] = std::move(recent);
    return it->second.index;
}

void StaticFacts::insert(std::string_view predicate, FactRow row) {
    insert_row(predicate, row);
}

void StaticFacts::insert_values(std::string_view predicate, std::span<const zarn_ast::Value* const> row) {
    SyntaxRow values{row};
    insert_row(predicate, values);
}

template <class Row> void StaticFacts::insert_row(std::string_view predicate, Row& row) {
    FactTables::Table& t = *facts.tables_[table_for(predicate, row)];
    const std::size_t first = t.vals.size();
    if (t.vals.capacity() < first + t.arity)
        t.vals.reserve(std::max(2 * t.vals.capacity(), first + t.arity));
    // A text equal to the one in the same column of the table's previous row is shared with it rather than
    // allocated again: rows often repeat a role, a relation name or a parent in one column.
    const Val* previous = t.count != 0 ? t.row(t.count - 1) : nullptr;
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (previous && same_text(previous[k], row[k]))
            t.vals.push_back(previous[k]);
        else
            t.vals.push_back(take_val(row[k]));
    }
    if (!t.keep_last_row()) {
        t.vals.erase(t.vals.begin() + static_cast<std::ptrdiff_t>(first), t.vals.end());
        return;
    }
    const auto pos = static_cast<std::uint32_t>(t.count - 1);
    const Val* vals = t.row(pos);
    for (std::size_t k = 0; k < t.arity; ++k) {
        if (auto& col = *t.index[k]; col.ready.load(std::memory_order_acquire))
            col.add(t, k, pos);
    }
    if (t.ordered.ready.load(std::memory_order_acquire))
        t.ordered.rows.push_back(to_row(vals, t.arity));
    if (t.sorted->ready.load(std::memory_order_acquire))
        t.sorted = std::make_unique<FactTables::Table::LazyRows>();
}

std::uint64_t StaticFacts::compute_hash() const {
    using zarn_ast::terms::hash_append;
    using zarn_ast::terms::hash_text;
    using zarn_ast::terms::hash_u64;
    SipHasher13 h;
    auto write_row = [&](const Val* vals, std::size_t n) {
        hash_u64(h, n);
        for (std::size_t k = 0; k < n; ++k)
            hash_append(h, *to_concrete(vals[k]));
    };
    hash_u64(h, tables.size());
    for (const auto& [pred, inner] : tables) {
        hash_text(h, pred);
        hash_u64(h, inner.size());
        for (const auto& [types, id] : inner) {
            hash_u64(h, types.size());
            for (const auto& t : types)
                hash_text(h, t);
            hash_u64(h, id.index);
        }
    }
    // Every table's rows in row order, then again in first-insertion order.
    hash_u64(h, facts.size());
    for (const auto& t : facts.tables_) {
        hash_u64(h, t->count);
        for (auto pos : t->sorted_positions())
            write_row(t->row(pos), t->arity);
    }
    hash_u64(h, facts.size());
    for (const auto& t : facts.tables_) {
        hash_u64(h, t->count);
        for (std::size_t pos = 0; pos < t->count; ++pos)
            write_row(t->row(pos), t->arity);
    }
    hash_u64(h, patterns.size());
    for (const auto& p : patterns)
        zarn_ast::facts::hash_append(h, *p);
    return h.finish();
}

const FactTables::Table& StaticFacts::table(StaticFactTableId id) const {
    if (id.index >= facts.tables_.size())
        out_of_bounds(facts.tables_.size(), id.index);
    return *facts.tables_[id.index];
}

const std::vector<FactRow>& StaticFacts::rows(StaticFactTableId id) const {
    return table(id).ordered_rows();
}

std::size_t StaticFacts::row_count(StaticFactTableId id) const {
    return table(id).count;
}

std::size_t StaticFacts::column_count(StaticFactTableId id) const {
    return table(id).arity;
}

const Val* StaticFacts::row_vals(StaticFactTableId id, std::size_t pos) const {
    return table(id).row(pos);
}

RowsWith StaticFacts::rows_with(StaticFactTableId id, std::size_t column, const ConcreteValue& value) const {
    return table(id).rows_with(column, to_val(value));
}

RowsWith StaticFacts::rows_with(StaticFactTableId id, std::size_t column, const Val& value) const {
    return table(id).rows_with(column, value);
}

namespace {

// The value that narrows a column: what its variable is bound to.
const Val* known_value(const State& s, const Nom& var) {
    return stream::resolve_ref_through([&](const Nom& m) { return s.sub.find(m); }, var).val;
}
// A call's argument is read as its variable would be; a constant is its own value.
const Val* known_value(const State& s, const Val& arg) {
    if (const Nom* n = arg.as_var())
        return known_value(s, *n);
    return &arg;
}

bool bind_column(State& copy, const Nom& var, const Val& value) {
    return copy.unify_nom_in_place(var, value);
}
// An argument is unified as a whole: a bound variable's value is compared with the row's, never replaced
// by it.
bool bind_column(State& copy, const Val& arg, const Val& value) {
    return copy.unify_in_place(arg, value);
}

// The rows worth trying: a column whose argument is already ground narrows them to the rows holding that
// value, and the most selective such column is used, in the same (insertion) order. Nothing means every
// row; no rows means that no row can fit.
template <class Arg>
std::optional<RowsWith> narrow_rows(const State& s, const std::vector<Arg>& args, const StaticFacts& sf,
                                    StaticFactTableId table, std::size_t ncols) {
    std::optional<RowsWith> candidates;
    for (std::size_t k = 0; k < ncols; ++k) {
        const Val* known = known_value(s, args[k]);
        if (!known || !is_ground(*known))
            continue;
        const RowsWith hit = sf.rows_with(table, k, *known);
        if (hit.count == 0)
            return hit;
        if (!candidates || hit.count < candidates->count)
            candidates = hit;
    }
    return candidates;
}

template <class Arg>
bool bind_row(State& copy, const std::vector<Arg>& args, const Val* row, std::size_t ncols) {
    for (std::size_t k = 0; k < ncols; ++k) {
        if (!bind_column(copy, args[k], row[k]))
            return false;
    }
    return true;
}

// The rows of `table` that unify with `args`, tried one at a time as answers are pulled.
template <class Arg> class StaticFactIter final : public stream::AnswerIter {
public:
    // The arguments are either owned or those of a goal that the iterator keeps alive.
    StaticFactIter(State s, std::vector<Arg> args, GoalPtr goal, const std::vector<Arg>* goal_args,
                   std::shared_ptr<const StaticFacts> sf, StaticFactTableId table)
        : s_(std::move(s)), owned_args_(std::move(args)), goal_(std::move(goal)),
          args_(goal_args ? *goal_args : owned_args_), sf_(std::move(sf)), table_(table) {
        if (const std::size_t count = sf_->row_count(table); count != 0) {
            ncols_ = std::min(sf_->column_count(table), args_.size());
            if (auto hit = narrow_rows(s_, args_, *sf_, table, ncols_)) {
                chain_ = hit->next;
                row_ = hit->first;
                left_ = hit->count;
            } else {
                left_ = count;
            }
        }
    }
    std::optional<Answer> next() override {
        while (left_ != 0) {
            const Val* row = sf_->row_vals(table_, row_);
            --left_;
            if (left_ != 0)
                row_ = chain_ ? (*chain_)[row_] : row_ + 1;
            // The last row can take the state itself: its shared parts need not be cloned to change.
            State copy = left_ == 0 ? std::move(s_) : s_;
            if (bind_row(copy, args_, row, ncols_))
                return Answer(std::move(copy));
        }
        return std::nullopt;
    }
    stream::SizeHint size_hint() const override { return {0, left_}; }

private:
    State s_;
    std::vector<Arg> owned_args_;
    GoalPtr goal_;
    const std::vector<Arg>& args_;
    std::shared_ptr<const StaticFacts> sf_;
    StaticFactTableId table_;
    std::size_t ncols_ = 0;
    // The rows left to try: `left_` of them from `row_`, each followed by the next in `chain_` (by the
    // next position without one).
    const std::vector<std::uint32_t>* chain_ = nullptr;
    std::uint32_t row_ = 0;
    std::size_t left_ = 0;
};

} // namespace

std::vector<State> static_fact_states(State s, const std::vector<Nom>& vars, const StaticFacts& sf,
                                      StaticFactTableId table) {
    const std::size_t count = sf.row_count(table);
    std::vector<State> out;
    if (count == 0)
        return out;
    const std::size_t ncols = std::min(sf.column_count(table), vars.size());
    const auto candidates = narrow_rows(s, vars, sf, table, ncols);
    auto try_row = [&](std::size_t pos) {
        State copy = s;
        if (!bind_row(copy, vars, sf.row_vals(table, pos), ncols))
            return;
        if (out.empty())
            out.reserve(4);
        out.push_back(std::move(copy));
    };
    if (candidates) {
        std::uint32_t pos = candidates->first;
        for (std::uint32_t i = 0; i < candidates->count; ++i, pos = (*candidates->next)[pos])
            try_row(pos);
    } else {
        for (std::size_t pos = 0; pos < count; ++pos)
            try_row(pos);
    }
    return out;
}

Answers static_fact_answers(State s, std::vector<Nom> vars, std::shared_ptr<const StaticFacts> sf,
                            StaticFactTableId table) {
    return std::make_unique<StaticFactIter<Nom>>(std::move(s), std::move(vars), nullptr, nullptr,
                                                 std::move(sf), table);
}

Answers static_fact_answers(State s, GoalPtr goal, std::shared_ptr<const StaticFacts> sf) {
    const auto& g = *goal->get<goals::StaticFact>();
    return std::make_unique<StaticFactIter<Val>>(std::move(s), Vals{}, goal, &g.args, std::move(sf), g.table);
}

namespace {

void write_row(std::string& out, const FactRow& row) {
    out += '[';
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i)
            out += ", ";
        out += zarn_ast::formatting::debug(row[i]);
    }
    out += ']';
}

} // namespace

std::string debug(const StaticFacts& sf) {
    std::string out = "StaticFacts { tables: {";
    bool first = true;
    for (const auto& [pred, inner] : sf.tables) {
        if (!first)
            out += ", ";
        first = false;
        val::write_quoted(out, pred);
        out += ": {";
        bool f2 = true;
        for (const auto& [types, id] : inner) {
            if (!f2)
                out += ", ";
            f2 = false;
            out += '[';
            for (std::size_t i = 0; i < types.size(); ++i) {
                if (i)
                    out += ", ";
                val::write_quoted(out, types[i]);
            }
            fmt::format_to(std::back_inserter(out), "]: StaticFactTableId({})", id.index);
        }
        out += '}';
    }
    out += "}, facts: [";
    for (std::size_t t = 0; t < sf.facts.size(); ++t) {
        if (t)
            out += ", ";
        out += '{';
        bool f = true;
        for (const auto& row : sf.facts[t]) {
            if (!f)
                out += ", ";
            f = false;
            write_row(out, row);
        }
        out += '}';
    }
    out += "], facts_ordered: [";
    for (std::size_t t = 0; t < sf.facts.size(); ++t) {
        if (t)
            out += ", ";
        out += '[';
        const auto& rows = sf.rows(StaticFactTableId{t});
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i)
                out += ", ";
            write_row(out, rows[i]);
        }
        out += ']';
    }
    out += "], patterns: [";
    for (std::size_t t = 0; t < sf.patterns.size(); ++t) {
        if (t)
            out += ", ";
        out += zarn_ast::formatting::debug(*sf.patterns[t]);
    }
    out += "] }";
    return out;
}

} // namespace zarn_core::qe

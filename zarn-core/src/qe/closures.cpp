// Closing the recursive tables of a query result: the rows each table derives, restricted to what the
// query asks when that suffices, and the values they give the result's variables.

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "kept_lists.hpp"
#include "quick_hash.hpp"
#include "table_keys.hpp"
#include "zarn_core/qe/compare.hpp"
#include "zarn_core/qe/dependency_graph.hpp"
#include "zarn_core/qe/query.hpp"

namespace zarn_core::qe::query {

namespace {

using rules::CacheEntry;
using rules::CacheKey;

// ---- Rows of evaluated tables --------------------------------------------------------------------------

// What one state says of each parameter of a table: its type name and its value unless that is a variable.
struct Cell {
    std::optional<Sym> type;
    std::optional<Val> value;
    friend bool operator==(const Cell&, const Cell&) = default;
};
using Row = std::vector<Cell>;

// Whether the cell holds a concrete value.
bool has_value(const Cell& c) {
    return c.value && to_concrete(*c.value);
}

std::uint64_t row_hash(const Row& row) {
    QuickHasher h;
    for (const auto& c : row) {
        h.write_u8(c.type ? 1 : 0);
        if (c.type)
            h.write(c.type->view());
        h.write_u8(c.value ? 1 : 0);
        if (c.value)
            c.value->hash_into(h);
    }
    return h.finish();
}

// The rows of one table: distinct, in the order found. Each row is stored once; the hash map leads from a
// row's hash to the first row of that hash, and `next_` chains the others.
class RowSet {
public:
    std::vector<Row> rows;

    bool add(Row r) {
        const std::uint64_t h = row_hash(r);
        auto [it, fresh] = head_.try_emplace(h, static_cast<std::uint32_t>(rows.size()));
        if (!fresh) {
            std::uint32_t i = it->second;
            for (;;) {
                if (rows[i] == r)
                    return false;
                if (next_[i] == kEnd)
                    break;
                i = next_[i];
            }
            next_[i] = static_cast<std::uint32_t>(rows.size());
        }
        next_.push_back(kEnd);
        rows.push_back(std::move(r));
        return true;
    }

private:
    static constexpr std::uint32_t kEnd = 0xffffffffu;
    std::unordered_map<std::uint64_t, std::uint32_t> head_;
    std::vector<std::uint32_t> next_;
};

using RowMap = std::unordered_map<CacheKey, std::shared_ptr<const RowSet>, rules::CacheKeyHash>;

Row row_of(const State& s, const std::vector<Nom>& noms) {
    Row row;
    row.reserve(noms.size());
    for (const auto& n : noms) {
        Cell c;
        if (auto r = stream::resolve_val(s.sub, n)) {
            c.type = r->optional_type();
            if (r->val() && !r->val()->is_var())
                c.value = r->take_val();
        }
        row.push_back(std::move(c));
    }
    return row;
}

// Rows of one table by the value of one column; rows that leave the column open match every value.
struct ColumnIndex {
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_value;
    std::vector<std::uint32_t> open;
};

std::uint64_t val_hash(const Val& v) {
    QuickHasher h;
    v.hash_into(h);
    return h.finish();
}

ColumnIndex build_index(std::span<const Row> rows, std::size_t column) {
    ColumnIndex index;
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        // A cell without a concrete value (a bound parameter, say) may still unify with any argument.
        const auto& cell = rows[i][column];
        if (cell.value && to_concrete(*cell.value))
            index.by_value[val_hash(*cell.value)].push_back(i);
        else
            index.open.push_back(i);
    }
    return index;
}

// By the rows' first address, their number and the column.
using IndexCache = std::map<std::tuple<const Row*, std::size_t, std::size_t>, ColumnIndex>;

// Fully evaluates a state against the rows of the tables it calls. `only` replaces the rows of one key
// (the new rows of the table being closed), so that each pass joins only what the last pass added. A call
// whose argument is already known reads only the rows with that value in the column.
class Expander {
public:
    Expander(const RowMap& rows, IndexCache& indexes, const CacheKey* only_key,
             std::span<const Row> only_rows)
        : rows_(rows), indexes_(indexes), only_key_(only_key), only_rows_(only_rows) {}

    // A state that matches no row is never copied.
    std::expected<void, bindings::ReificationError> expand(const State& s, std::vector<State>& out) {
        return expand_calls(s, s.table_calls.size(), out, nullptr);
    }
    std::expected<void, bindings::ReificationError> expand(State&& s, std::vector<State>& out) {
        return expand_calls(s, s.table_calls.size(), out, &s);
    }

private:
    // Expands the first `left` table calls of `s`, the last of them first; the calls stay in the state
    // (copies share them) and are cleared from the finished states. `owned` is `&s` when `s` may be
    // moved from.
    std::expected<void, bindings::ReificationError> expand_calls(const State& s, std::size_t left,
                                                                 std::vector<State>& out, State* owned) {
        if (left > 0) {
            const TableCall& call = s.table_calls[left - 1];
            std::span<const Row> found;
            bool known_table = false;
            IndexCache* cache = &indexes_;
            if (only_key_ && call.key.rule_id == only_key_->rule_id && call.key == *only_key_) {
                found = only_rows_;
                known_table = true;
                cache = &local_indexes_;
            } else if (auto it = rows_.find(call.key); it != rows_.end()) {
                found = it->second->rows;
                known_table = true;
            }
            if (!known_table)
                return {};
            const std::span<const Row>* rows = &found;
            auto apply = [&](const Row& row) -> std::expected<void, bindings::ReificationError> {
                State copy = s;
                for (std::size_t i = 0; i < call.args.size() && i < row.size(); ++i) {
                    if ((row[i].type || row[i].value) &&
                        !copy.unify_vals_in_place(Substitution{row[i].value, row[i].type}, call.args[i]))
                        return {};
                }
                return expand_calls(copy, left - 1, out, &copy);
            };
            if (rows->size() > kIndexFrom) {
                // The value of the argument in `col` when it is already known.
                auto known_at = [&](std::size_t col) -> std::optional<Val> {
                    auto r = stream::resolve_val(s.sub, call.args[col]);
                    if (!r || !to_concrete(*r->val()) || (!rows->empty() && col >= rows->front().size()))
                        return std::nullopt;
                    return std::move(*r->val());
                };
                std::size_t first = 0;
                std::optional<Val> first_value;
                for (; first < call.args.size() && !first_value; ++first)
                    first_value = known_at(first);
                --first;
                auto index_for = [&](std::size_t col) -> const ColumnIndex& {
                    auto [it, fresh] = cache->try_emplace({rows->data(), rows->size(), col});
                    if (fresh)
                        it->second = build_index(*rows, col);
                    return it->second;
                };
                static const std::vector<std::uint32_t> kNone;
                auto bucket_of = [&](const ColumnIndex& index,
                                     const Val& v) -> const std::vector<std::uint32_t>& {
                    auto b = index.by_value.find(val_hash(v));
                    return b == index.by_value.end() ? kNone : b->second;
                };
                if (first_value) {
                    // The rows are taken in the order the first known column gives: those with its value,
                    // then those that leave it open.
                    const ColumnIndex& by_first = index_for(first);
                    const auto& bucket = bucket_of(by_first, *first_value);
                    const std::size_t found = bucket.size() + by_first.open.size();
                    // When that column hardly narrows the rows (the root of a tree is everyone's
                    // ancestor), another known column may; its rows are put back in the first column's
                    // order. Only a column that narrows a large share of the rows is worth indexing.
                    const ColumnIndex* best = nullptr;
                    const std::vector<std::uint32_t>* best_bucket = nullptr;
                    std::size_t best_found = found;
                    if (found > kIndexFrom && found * 4 > rows->size()) {
                        for (std::size_t col = first + 1; col < call.args.size(); ++col) {
                            const auto value = known_at(col);
                            if (!value)
                                continue;
                            const ColumnIndex& index = index_for(col);
                            const auto& b = bucket_of(index, *value);
                            if (b.size() + index.open.size() < best_found) {
                                best = &index;
                                best_bucket = &b;
                                best_found = b.size() + index.open.size();
                            }
                        }
                    }
                    if (!best) {
                        for (auto i : bucket) {
                            if (auto r = apply((*rows)[i]); !r)
                                return r;
                        }
                        for (auto i : by_first.open) {
                            if (auto r = apply((*rows)[i]); !r)
                                return r;
                        }
                        return {};
                    }
                    // Every row the first column gives and the other does not disagrees with the other
                    // known value, and the other way round: such rows fail to unify either way.
                    std::vector<std::pair<bool, std::uint32_t>> order;
                    order.reserve(best_found);
                    auto add = [&](std::uint32_t i) { order.emplace_back(!has_value((*rows)[i][first]), i); };
                    std::for_each(best_bucket->begin(), best_bucket->end(), add);
                    std::for_each(best->open.begin(), best->open.end(), add);
                    std::sort(order.begin(), order.end());
                    for (const auto& [open, i] : order) {
                        if (auto r = apply((*rows)[i]); !r)
                            return r;
                    }
                    return {};
                }
            }
            for (const auto& row : *rows) {
                if (auto r = apply(row); !r)
                    return r;
            }
            return {};
        }
        return finish(owned ? std::move(*owned) : State(s), out);
    }

    // A state whose calls are all expanded: its negations and comparisons are evaluated.
    std::expected<void, bindings::ReificationError> finish(State s, std::vector<State>& out) {
        rules::simplify_negated_subqueries(s);
        if (!s.negated_subqueries.empty_list()) {
            std::vector<NegatedSubquery> kept;
            for (auto q : s.negated_subqueries) {
                std::vector<State> inner;
                for (auto& st : q.states) {
                    if (auto r = expand(std::move(st), inner); !r)
                        return r;
                }
                if (inner.empty())
                    continue;
                q.states = std::move(inner);
                kept.push_back(std::move(q));
            }
            s.negated_subqueries.assign(std::move(kept));
        }
        for (const auto& c : s.comparisons) {
            auto resolve = [&](const Val& v) -> Val {
                if (const Nom* n = v.as_var()) {
                    if (auto r = stream::resolve_val(s.sub, *n))
                        return *r->val();
                }
                return v;
            };
            auto r = evaluate_comparison(resolve(c.left), c.op, resolve(c.right), clock_);
            if (!r)
                return std::unexpected(std::move(r.error()));
            if (!*r)
                return {};
        }
        if (!s.negated_subqueries.empty_list())
            return {};
        s.table_calls.assign({});
        out.push_back(std::move(s));
        return {};
    }

    // Below this many rows a scan is as cheap as an index.
    static constexpr std::size_t kIndexFrom = 8;

    const RowMap& rows_;
    IndexCache& indexes_;
    IndexCache local_indexes_;
    const CacheKey* only_key_;
    std::span<const Row> only_rows_;
    QueryClock clock_;
};

// ---- Closures restricted to what the query asks --------------------------------------------------------
// A recursive table that only the query's own states call (besides itself) needs only the rows that those
// calls can match. The calls' known arguments are the first demands; each recursive answer, bound to a
// demand, asks its own call to the table for the arguments it then knows, and so on until no new demand
// comes. The closure then keeps only rows that match some demand (and rows it cannot tell, which is
// always safe: every kept row is a row of the whole closure, and every row of the whole closure that a
// call can match is kept). Tables with comparisons or negations in reach are left to the whole closure,
// so that no evaluation error and no order of errors can differ.

// The concrete value of a nom in a state, if it has one.
std::optional<Val> known_value(const State& s, const Nom& n) {
    if (auto r = stream::resolve_val(s.sub, n)) {
        if (r->val() && to_concrete(*r->val()))
            return r->take_val();
    }
    return std::nullopt;
}

// A demand: a row whose cells hold the known arguments of one call (no types).
Row demand_of(const State& s, const std::vector<Nom>& args) {
    Row d(args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        d[i].value = known_value(s, args[i]);
    return d;
}

bool bounds_anything(const Row& d) {
    return std::any_of(d.begin(), d.end(), [](const Cell& c) { return c.value.has_value(); });
}

// The demands that the query's states make of `key`, or nothing when the table must be closed whole
// (the table's own answers are the caller's to check).
std::optional<std::vector<Row>> first_demands(const CacheKey& key, const rules::Table& table,
                                              const std::vector<State>& states) {
    // Demands are grouped by a bit per bound column.
    if (const CacheEntry* e = table.find(key); !e || e->noms.size() > 32)
        return std::nullopt;
    for (const auto& [k, e] : table) {
        if (k == key)
            continue;
        for (const auto& s : e.results) {
            if (s.calls_key(key))
                return std::nullopt;
        }
    }
    std::vector<Row> demands;
    for (const auto& s : states) {
        if (!calls_key(s, key)) {
            if (s.calls_key(key))
                return std::nullopt;
            continue;
        }
        if (!s.comparisons.empty_list() || !s.negated_subqueries.empty_list())
            return std::nullopt;
        for (const auto& c : s.table_calls) {
            if (c.key != key)
                continue;
            Row d = demand_of(s, c.args);
            if (!bounds_anything(d))
                return std::nullopt;
            demands.push_back(std::move(d));
        }
    }
    if (demands.empty())
        return std::nullopt;
    return demands;
}

// Which rows some demand can match: demands grouped by the columns they bind, each group a set of the
// hashes of the bound values. A row that leaves a bound column open is kept.
class DemandFilter {
public:
    explicit DemandFilter(std::span<const Row> demands) {
        for (const auto& d : demands) {
            std::uint32_t mask = 0;
            for (std::size_t i = 0; i < d.size(); ++i)
                mask |= d[i].value ? 1u << i : 0u;
            groups_[mask].insert(hash(d, mask));
        }
    }

    bool keeps(const Row& row) const {
        for (const auto& [mask, hashes] : groups_) {
            bool open = false;
            for (std::size_t i = 0; i < row.size() && !open; ++i)
                open = (mask & (1u << i)) && !has_value(row[i]);
            if (open || hashes.contains(hash(row, mask)))
                return true;
        }
        return false;
    }

private:
    static std::uint64_t hash(const Row& row, std::uint32_t mask) {
        QuickHasher h;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (mask & (1u << i))
                row[i].value->hash_into(h);
        }
        return h.finish();
    }

    std::unordered_map<std::uint32_t, std::unordered_set<std::uint64_t>> groups_;
};

// The call of `key` in a recursive answer, and the answer without it.
std::pair<std::vector<Nom>, State> split_self_call(const State& s, const CacheKey& key) {
    std::vector<TableCall> others;
    std::vector<Nom> args;
    for (const auto& c : s.table_calls) {
        if (c.key == key)
            args = c.args;
        else
            others.push_back(c);
    }
    State rest = s;
    rest.table_calls.assign(std::move(others));
    return {std::move(args), std::move(rest)};
}

// Candidates among `items` (rows describing states) for a row of known cells: the items that agree with
// its first known cell or leave that column open, in that order; every item when the row knows nothing.
// When another known cell narrows the items further, only the items that also agree with it are given
// (in the same order): the others disagree with a known cell and cannot match the row either way. A
// left-recursive answer leaves the table's first column open and binds the second, so without this every
// row would meet every such answer.
class Candidates {
public:
    explicit Candidates(std::vector<Row> items) : items_(std::move(items)) {}

    template <class F> void for_each(const Row& row, F&& f) {
        static const std::vector<std::uint32_t> kNone;
        std::optional<std::size_t> first;
        bool narrowed = false;
        const ColumnIndex* best = nullptr;
        const std::vector<std::uint32_t>* best_bucket = nullptr;
        for (std::size_t col = 0; col < row.size(); ++col) {
            if (!has_value(row[col]) || (!items_.empty() && col >= items_.front().size()))
                continue;
            const ColumnIndex& index = index_for(col);
            auto b = index.by_value.find(val_hash(*row[col].value));
            const auto& bucket = b == index.by_value.end() ? kNone : b->second;
            if (!first) {
                first = col;
            } else if (bucket.size() + index.open.size() >= best_bucket->size() + best->open.size()) {
                continue;
            } else {
                narrowed = true;
            }
            best = &index;
            best_bucket = &bucket;
        }
        if (!first) {
            for (std::uint32_t i = 0; i < items_.size(); ++i)
                f(i);
            return;
        }
        if (!narrowed) {
            for (auto i : *best_bucket)
                f(i);
            for (auto i : best->open)
                f(i);
            return;
        }
        std::vector<std::pair<bool, std::uint32_t>> order;
        order.reserve(best_bucket->size() + best->open.size());
        auto add = [&](std::uint32_t i) { order.emplace_back(!has_value(items_[i][*first]), i); };
        std::for_each(best_bucket->begin(), best_bucket->end(), add);
        std::for_each(best->open.begin(), best->open.end(), add);
        std::sort(order.begin(), order.end());
        for (const auto& [open, i] : order)
            f(i);
    }

    const std::vector<Row>& items() const noexcept { return items_; }

private:
    const ColumnIndex& index_for(std::size_t col) {
        auto [it, fresh] = indexes_.try_emplace(col);
        if (fresh)
            it->second = build_index(items_, col);
        return it->second;
    }

    std::vector<Row> items_;
    std::unordered_map<std::size_t, ColumnIndex> indexes_;
};

// Where each argument of a recursive answer's own call comes from, when the answer calls no other table:
// a known value, the parameter of the table that shares its variable, or nowhere known.
struct ArgumentSource {
    std::optional<Val> value;
    std::optional<std::size_t> parameter;
};

// `args` are those of the answer's one call of its own table.
std::optional<std::vector<ArgumentSource>> argument_sources(const State& rest, const std::vector<Nom>& args,
                                                            const std::vector<Nom>& noms) {
    if (rest.table_calls.size() != 1)
        return std::nullopt;
    auto terminal = [&](const Nom& n) -> std::optional<Nom> {
        if (auto r = stream::resolve_val(rest.sub, n)) {
            if (r->val() && r->val()->as_var())
                return *r->val()->as_var();
            if (r->val())
                return std::nullopt;
        }
        return n;
    };
    std::vector<ArgumentSource> out(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((out[i].value = known_value(rest, args[i])))
            continue;
        const auto var = terminal(args[i]);
        for (std::size_t c = 0; var && c < noms.size() && !out[i].parameter; ++c) {
            if (terminal(noms[c]) == var)
                out[i].parameter = c;
        }
    }
    return out;
}

// What the closures of a table read of its answers alone: which of them call the table itself and with
// which arguments, and what the closures restricted to a query's demands derive from them. The assertions
// of a test run meet the same large answer lists query after query, so for those this is kept with the
// list (kept_lists.hpp) and each part is made at its first use.
struct TableAnswers {
    // The answers pointed at below, held.
    CowVec<State> list;
    CacheKey key;
    std::vector<Nom> noms;
    // Base answers do not call their own table; recursive ones do, and a closure restricted to the
    // query's demands needs each to call it once, without comparisons or negations.
    std::vector<const State*> base, recursive;
    // The arguments of each recursive answer's call of its own table.
    std::vector<const std::vector<Nom>*> self_args;
    bool restrictable = true;

    // For the demands: each recursive answer as a row, by its known cells, and where the arguments of its
    // own call come from.
    std::optional<Candidates> answer_rows;
    std::vector<std::optional<std::vector<ArgumentSource>>> sources;
    // For the restricted closure: the row of each base answer with nothing to expand, and the known
    // arguments of each recursive answer's own call, by their known cells.
    std::optional<std::vector<std::optional<Row>>> plain_base_rows;
    std::optional<Candidates> calls;

    TableAnswers(const CacheKey& k, const CacheEntry& entry) : list(entry.results), key(k), noms(entry.noms) {
        for (const auto& s : list) {
            const std::vector<Nom>* self = nullptr;
            for (const auto& c : s.table_calls) {
                if (c.key != key)
                    continue;
                restrictable = restrictable && !self;
                self = &c.args;
            }
            restrictable = restrictable && s.comparisons.empty_list() && s.negated_subqueries.empty_list();
            if (self) {
                recursive.push_back(&s);
                self_args.push_back(self);
            } else {
                base.push_back(&s);
            }
        }
    }

    Candidates& rows_of_recursive() {
        if (!answer_rows) {
            std::vector<Row> items;
            items.reserve(recursive.size());
            sources.reserve(recursive.size());
            for (std::size_t i = 0; i < recursive.size(); ++i) {
                items.push_back(row_of(*recursive[i], noms));
                sources.push_back(argument_sources(*recursive[i], *self_args[i], noms));
            }
            answer_rows.emplace(std::move(items));
        }
        return *answer_rows;
    }

    const std::vector<std::optional<Row>>& rows_of_plain_base() {
        if (!plain_base_rows) {
            plain_base_rows.emplace();
            plain_base_rows->reserve(base.size());
            for (const State* s : base) {
                const bool plain = s->table_calls.empty_list() && s->comparisons.empty_list() &&
                                   s->negated_subqueries.empty_list();
                plain_base_rows->push_back(plain ? std::optional<Row>(row_of(*s, noms)) : std::nullopt);
            }
        }
        return *plain_base_rows;
    }

    Candidates& own_calls() {
        if (!calls) {
            std::vector<Row> items;
            items.reserve(recursive.size());
            for (std::size_t i = 0; i < recursive.size(); ++i)
                items.push_back(demand_of(*recursive[i], *self_args[i]));
            calls.emplace(std::move(items));
        }
        return *calls;
    }
};

// Lists shorter than this are read again by every query.
constexpr std::size_t kTableAnswersKeptFrom = 64;

struct KeptTableAnswers {
    std::shared_ptr<TableAnswers> answers;
};

std::shared_ptr<TableAnswers> table_answers(const CacheKey& key, const CacheEntry& entry) {
    if (entry.results.size() < kTableAnswersKeptFrom)
        return std::make_shared<TableAnswers>(key, entry);
    auto& kept = kept_records<KeptTableAnswers>().of(entry.results);
    // One list may serve tables of other keys or parameters: what was found for one is not the other's.
    if (!kept.answers || kept.answers->noms != entry.noms || kept.answers->key.rule_id != key.rule_id ||
        kept.answers->key != key)
        kept.answers = std::make_shared<TableAnswers>(key, entry);
    return kept.answers;
}

// Every demand that the first ones lead to, or nothing when one of them binds no argument. A recursive
// answer that calls no other table passes a demand on without being evaluated: its call's arguments are
// known values or the demanded values of the parameters they share a variable with (a demand that the
// answer could not meet is passed on all the same, which only keeps more rows).
std::expected<std::optional<std::vector<Row>>, bindings::ReificationError>
close_demands(std::vector<Row> first, const CacheKey& key, const CacheEntry& entry, TableAnswers& answers,
              const RowMap& rows, IndexCache& indexes) {
    RowSet demands;
    for (auto& d : first)
        demands.add(std::move(d));
    const auto& recursive = answers.recursive;
    Candidates& candidates = answers.rows_of_recursive();
    const std::vector<Row>& answer_rows = candidates.items();
    const auto& sources = answers.sources;
    // The answers that call other tables too, split when first needed.
    std::unordered_map<std::uint32_t, std::pair<std::vector<Nom>, State>> parts;
    Expander ex(rows, indexes, nullptr, {});
    for (std::size_t next = 0; next < demands.rows.size(); ++next) {
        const Row d = demands.rows[next];
        std::optional<bindings::ReificationError> error;
        bool unbound = false;
        candidates.for_each(d, [&](std::uint32_t i) {
            if (error || unbound)
                return;
            if (sources[i]) {
                for (std::size_t c = 0; c < d.size(); ++c) {
                    const Cell& known = answer_rows[i][c];
                    if (d[c].value && has_value(known) && !(*known.value == *d[c].value))
                        return;
                }
                Row asked(sources[i]->size());
                for (std::size_t a = 0; a < asked.size(); ++a) {
                    const ArgumentSource& from = (*sources[i])[a];
                    if (from.value)
                        asked[a].value = from.value;
                    else if (from.parameter && *from.parameter < d.size())
                        asked[a].value = d[*from.parameter].value;
                }
                if (!bounds_anything(asked)) {
                    unbound = true;
                    return;
                }
                demands.add(std::move(asked));
                return;
            }
            auto [at, fresh] = parts.try_emplace(i);
            if (fresh)
                at->second = split_self_call(*recursive[i], key);
            const auto& [self_args, rest] = at->second;
            State s = rest;
            for (std::size_t c = 0; c < d.size(); ++c) {
                if (d[c].value &&
                    !s.unify_vals_in_place(Substitution{d[c].value, std::nullopt}, entry.noms[c]))
                    return;
            }
            std::vector<State> expanded;
            if (auto r = ex.expand(std::move(s), expanded); !r) {
                error = std::move(r.error());
                return;
            }
            for (const auto& e : expanded) {
                Row asked = demand_of(e, self_args);
                if (!bounds_anything(asked)) {
                    unbound = true;
                    return;
                }
                demands.add(std::move(asked));
            }
        });
        if (error)
            return std::unexpected(std::move(*error));
        if (unbound)
            return std::optional<std::vector<Row>>();
    }
    return std::optional<std::vector<Row>>(std::move(demands.rows));
}

// The rows of a recursive table that the demands can match (and the rows it cannot tell), found a row
// at a time: each new row is joined with the recursive answers whose call can take it.
std::expected<std::shared_ptr<const RowSet>, bindings::ReificationError>
restricted_closure(const std::vector<Row>& demands, const CacheKey& key, const CacheEntry& entry,
                   TableAnswers& answers, const RowMap& rows, IndexCache& indexes) {
    const auto& base = answers.base;
    const auto& recursive = answers.recursive;
    const DemandFilter filter(demands);
    auto closed = std::make_shared<RowSet>();
    RowSet& set = *closed;
    auto add = [&](const std::vector<State>& expanded) {
        for (const auto& s : expanded) {
            Row r = row_of(s, entry.noms);
            if (filter.keeps(r))
                set.add(std::move(r));
        }
    };
    {
        Expander ex(rows, indexes, nullptr, {});
        std::vector<State> expanded;
        const auto& plain = answers.rows_of_plain_base();
        for (std::size_t i = 0; i < base.size(); ++i) {
            // An answer with nothing to expand is its own row.
            if (plain[i]) {
                if (filter.keeps(*plain[i]))
                    set.add(*plain[i]);
                continue;
            }
            if (auto r = ex.expand(*base[i], expanded); !r)
                return std::unexpected(std::move(r.error()));
        }
        add(expanded);
    }
    Candidates& candidates = answers.own_calls();
    std::size_t from = 0;
    while (from < set.rows.size()) {
        const std::size_t end = set.rows.size();
        std::vector<State> expanded;
        for (std::size_t i = from; i < end; ++i) {
            std::optional<bindings::ReificationError> error;
            candidates.for_each(set.rows[i], [&](std::uint32_t j) {
                if (error)
                    return;
                Expander ex(rows, indexes, &key, std::span<const Row>(set.rows).subspan(i, 1));
                if (auto r = ex.expand(*recursive[j], expanded); !r)
                    error = std::move(r.error());
            });
            if (error)
                return std::unexpected(std::move(*error));
        }
        from = end;
        add(expanded);
    }
    return closed;
}

// The whole closure of a recursive table, or null once it holds more than `budget` rows.
std::expected<std::shared_ptr<const RowSet>, bindings::ReificationError>
whole_closure(const CacheKey& key, const CacheEntry& entry, const std::vector<const State*>& base,
              const std::vector<const State*>& recursive, const RowMap& rows, IndexCache& indexes,
              std::size_t budget) {
    auto closed = std::make_shared<RowSet>();
    RowSet& set = *closed;
    {
        Expander ex(rows, indexes, nullptr, {});
        std::vector<State> expanded;
        for (const State* s : base) {
            // An answer with nothing to expand is its own row, in its place among the others.
            if (s->table_calls.empty_list() && s->comparisons.empty_list() &&
                s->negated_subqueries.empty_list()) {
                for (const auto& e : expanded)
                    set.add(row_of(e, entry.noms));
                expanded.clear();
                set.add(row_of(*s, entry.noms));
                continue;
            }
            if (auto r = ex.expand(*s, expanded); !r)
                return std::unexpected(std::move(r.error()));
        }
        for (const auto& s : expanded)
            set.add(row_of(s, entry.noms));
    }
    // Each pass joins the recursive answers with the rows the previous pass added (the rows from
    // `from` on); it ends when a pass adds nothing.
    std::size_t from = 0;
    while (from < set.rows.size() && !recursive.empty()) {
        if (set.rows.size() > budget)
            return nullptr;
        const std::size_t end = set.rows.size();
        std::vector<State> expanded;
        {
            Expander ex(rows, indexes, &key, std::span<const Row>(set.rows).subspan(from));
            for (const State* s : recursive) {
                if (auto r = ex.expand(*s, expanded); !r)
                    return std::unexpected(std::move(r.error()));
            }
        }
        from = end;
        for (const auto& s : expanded)
            set.add(row_of(s, entry.noms));
    }
    return closed;
}

// A whole closure kept for a test run may hold this many rows per answer of its table, and at least
// the floor.
constexpr std::size_t kWholeClosureFactor = 2;
constexpr std::size_t kWholeClosureFloor = 1024;

// What a table's closure is computed from, as far as one knowledge base goes: the key, its parameters
// and number of answers, and the same for every table before it (a closure only reads tables closed
// before it). Against one knowledge base the answers of a key are a function of the key; the counts
// guard against a table that was rewritten differently by the query that reached it.
using ClosureSignature = std::vector<std::tuple<CacheKey, std::size_t, std::size_t>>;

struct ClosureSignatureHash {
    std::size_t operator()(const ClosureSignature& sig) const noexcept {
        rules::CacheKeyHash key_hash;
        std::size_t h = 0;
        for (const auto& [k, noms, results] : sig)
            h = (h ^ key_hash(k) ^ (noms << 7) ^ (results << 17)) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
        return h;
    }
};

thread_local ClosureReuse* active_reuse = nullptr;

} // namespace

struct ClosureReuse::Store {
    std::unordered_map<ClosureSignature, std::shared_ptr<const RowSet>, ClosureSignatureHash> closures;
    // Restricted closures answer one query only, but are held too: every row set indexed here is held by
    // `closures` or `held` for as long as the store lives, so no address in a key can be reused by another
    // row set.
    std::vector<std::shared_ptr<const RowSet>> held;
    IndexCache indexes;
    // Tables whose whole closure outgrew its budget: their assertions close them for their demands.
    std::unordered_set<ClosureSignature, ClosureSignatureHash> too_large;
};

ClosureReuse::ClosureReuse() : store_(std::make_unique<Store>()), previous_(active_reuse) {
    active_reuse = this;
}

ClosureReuse::~ClosureReuse() {
    active_reuse = previous_;
}

// ---- Values --------------------------------------------------------------------------------------------

std::expected<std::optional<std::set<zarn_ast::ConcreteValue>>, bindings::ReificationError>
QueryResult::values_for_var(const Nom& var) const {
    RowMap rows;
    IndexCache local_indexes;
    ClosureReuse::Store* store = active_reuse ? active_reuse->store_.get() : nullptr;
    IndexCache& indexes = store ? store->indexes : local_indexes;
    ClosureSignature signature;
    for (const auto& [key, entry] : table) {
        signature.emplace_back(key, entry.noms.size(), entry.results.size());
        if (store) {
            if (auto it = store->closures.find(signature); it != store->closures.end()) {
                rows[key] = it->second;
                continue;
            }
        }
        const auto answers = table_answers(key, entry);
        const auto& base = answers->base;
        const auto& recursive = answers->recursive;
        // Within a test run the whole closure is kept for every later assertion, which beats closing
        // the table for each assertion's demands unless it is much larger than the table's answers (a
        // long chain closes to the square of its length); a closure that outgrows that is given up on,
        // once for the run.
        std::optional<std::vector<Row>> first;
        if (!recursive.empty() && answers->restrictable)
            first = first_demands(key, table, states);
        std::size_t budget = std::numeric_limits<std::size_t>::max();
        if (first && store && !store->too_large.contains(signature))
            budget = std::max<std::size_t>(kWholeClosureFloor, kWholeClosureFactor * entry.results.size());
        if (first && budget != std::numeric_limits<std::size_t>::max()) {
            auto whole = whole_closure(key, entry, base, recursive, rows, indexes, budget);
            if (!whole)
                return std::unexpected(std::move(whole.error()));
            if (*whole) {
                rows[key] = *whole;
                store->closures.emplace(signature, std::move(*whole));
                continue;
            }
            store->too_large.insert(signature);
        }
        if (first) {
            auto demands = close_demands(std::move(*first), key, entry, *answers, rows, indexes);
            if (!demands)
                return std::unexpected(std::move(demands.error()));
            if (*demands) {
                auto closed = restricted_closure(**demands, key, entry, *answers, rows, indexes);
                if (!closed)
                    return std::unexpected(std::move(closed.error()));
                if (store)
                    store->held.push_back(*closed);
                rows[key] = std::move(*closed);
                continue;
            }
        }
        auto closed = whole_closure(key, entry, base, recursive, rows, indexes,
                                    std::numeric_limits<std::size_t>::max());
        if (!closed)
            return std::unexpected(std::move(closed.error()));
        rows[key] = *closed;
        if (store)
            store->closures.emplace(signature, std::move(*closed));
    }
    Expander ex(rows, indexes, nullptr, {});
    std::set<zarn_ast::ConcreteValue> values;
    for (const auto& s : states) {
        std::vector<State> expanded;
        if (auto r = ex.expand(s, expanded); !r)
            return std::unexpected(std::move(r.error()));
        for (const auto& e : expanded) {
            Val v = Val::var(var);
            if (auto r = stream::resolve_val(e.sub, var))
                v = *r->val();
            auto c = to_concrete(v);
            if (!c)
                return std::optional<std::set<zarn_ast::ConcreteValue>>();
            values.insert(std::move(*c));
        }
    }
    return std::optional<std::set<zarn_ast::ConcreteValue>>(std::move(values));
}

std::expected<bool, bindings::ReificationError> QueryResult::holds() const {
    auto r = values_for_var(Nom("fresh_nom"));
    if (!r)
        return std::unexpected(std::move(r.error()));
    return !r->has_value();
}

} // namespace zarn_core::qe::query

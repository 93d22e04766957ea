// The query entry, query results and their validation.

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "answer_summary.hpp"
#include "kept_lists.hpp"
#include "log.hpp"
#include "quick_hash.hpp"
#include "resolve.hpp"
#include "zarn_core/cancel.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/compare.hpp"
#include "zarn_core/qe/compiler.hpp"
#include "zarn_core/qe/dependency_graph.hpp"
#include "zarn_core/qe/optimizations.hpp"
#include "zarn_core/qe/query.hpp"
#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/siphash.hpp"

namespace zarn_core::qe::query {

namespace {

using error::RuntimeError;
using rules::CacheEntry;
using rules::CacheKey;

constexpr std::string_view kTooManyFacts =
    "Query exceeded the maximum number of facts that can be fetched in a "
    "single query. Queries can only include 64 facts.";

std::size_t facts_in(const State& s) {
    return s.facts.size() + s.table_calls.size();
}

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
            c.type = r->type_;
            if (r->val && !r->val->is_var())
                c.value = std::move(r->val);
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
                    if (!r || !to_concrete(*r->val) || (!rows->empty() && col >= rows->front().size()))
                        return std::nullopt;
                    return std::move(*r->val);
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
                        return *r->val;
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

bool calls_key(const State& s, const CacheKey& key) {
    return std::any_of(s.table_calls.begin(), s.table_calls.end(),
                       [&](const TableCall& c) { return c.key == key; });
}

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
        if (r->val && to_concrete(*r->val))
            return std::move(r->val);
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
// its first known cell or leave that column open; every item when the row knows nothing.
class Candidates {
public:
    explicit Candidates(std::vector<Row> items) : items_(std::move(items)) {}

    template <class F> void for_each(const Row& row, F&& f) {
        for (std::size_t col = 0; col < row.size(); ++col) {
            if (!has_value(row[col]) || (!items_.empty() && col >= items_.front().size()))
                continue;
            auto [it, fresh] = indexes_.try_emplace(col);
            if (fresh)
                it->second = build_index(items_, col);
            if (auto b = it->second.by_value.find(val_hash(*row[col].value));
                b != it->second.by_value.end()) {
                for (auto i : b->second)
                    f(i);
            }
            for (auto i : it->second.open)
                f(i);
            return;
        }
        for (std::uint32_t i = 0; i < items_.size(); ++i)
            f(i);
    }

    const std::vector<Row>& items() const noexcept { return items_; }

private:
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
            if (r->val && r->val->as_var())
                return *r->val->as_var();
            if (r->val)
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

// Gathers the keys of the tabled calls of states, negations included, into a set. Calls of one table tend
// to come in runs (every answer of a table calls the same ones), so a key equal to the last one added costs
// one comparison instead of a lookup.
template <class Set> class KeyCollector {
public:
    explicit KeyCollector(Set& out) : out_(out) {}

    void add(const State& s) {
        for (const auto& c : s.table_calls) {
            if (c.source && c.source->kind == stream::FactSource::Kind::Tabled)
                insert(c.key);
        }
        for (const auto& q : s.negated_subqueries) {
            for (const auto& inner : q.states)
                add(inner);
        }
    }

    void insert(const CacheKey& key) {
        if (last_ && *last_ == key)
            return;
        last_ = &*out_.insert(key).first;
    }

private:
    Set& out_;
    const CacheKey* last_ = nullptr;
};

using KeySet = std::unordered_set<CacheKey, rules::CacheKeyHash>;

// Calls `f` on every key that the tabled calls of `answers` name (negated subqueries included), each
// once; a large list's keys come from its kept summary.
template <class F> void each_tabled_key(const CowVec<State>& answers, F&& f) {
    if (auto summary = kept_summary(answers)) {
        for (const auto& k : summary->tabled)
            f(k);
        return;
    }
    KeySet keys;
    KeyCollector<KeySet> collect(keys);
    for (const auto& s : answers)
        collect.add(s);
    for (const auto& k : keys)
        f(k);
}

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

// ---- Display -------------------------------------------------------------------------------------------

std::string display(const QueryResult& r) {
    std::string out = "Noms:";
    for (const auto& n : r.noms)
        out += n.name() + ", ";
    out += "\nStates:\n";
    for (const auto& s : r.states)
        out += stream::display(s) + "\n";
    out += "\n";
    out += fmt::format("Table: {}\n", rules::display(r.table));
    return out;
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
                v = *r->val;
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

// ---- The query entry -----------------------------------------------------------------------------------

std::expected<QueryResult, ZarnError> run_query(const zarn_ast::Ast<zarn_ast::Expression>& term,
                                                const kb::KnowledgeBase& kb,
                                                std::optional<std::size_t> results_limit,
                                                std::optional<std::size_t> memoized_table_states_limit) {
    static const std::set<RuleId> no_static_rules;
    const std::set<RuleId>& static_ids = kb.static_rules ? *kb.static_rules : no_static_rules;
    compiler::CompileContext ctx{kb.resource_blocks, kb.rules, static_ids, kb, kb.static_facts};
    compiler::NameTable names;
    auto compiled = compiler::term_to_goal_for_query(ctx, 0, term, names, false);
    if (compiled.error)
        return std::unexpected(std::move(*compiled.error));

    QueryResult result;
    result.noms.assign(names.positive.begin(), names.positive.end());
    if (const auto* call = term->as_call()) {
        for (const auto& a : call->args) {
            if (const auto* v = a->as_variable())
                result.call_args.push_back(names.interned.at(v->text()));
            else
                result.call_args.push_back(std::nullopt);
        }
    }

    auto cache = rules::new_table_cache();
    QueryState qs{kb.compiled_rules ? kb.compiled_rules : std::make_shared<const CompiledRules>(),
                  kb.static_facts, cache, 0};
    {
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> seen;
        Answers answers = stream::run(State{}, compiled.goal, qs);
        while (auto a = answers->next()) {
            if (!a->has_value() || !stream::AnswerBudget::spend(**a))
                return std::unexpected(ZarnError(error::QueryError{error::QueryError::RecursionLimit{}}));
            if (results_limit && result.states.size() >= 2 * *results_limit)
                return std::unexpected(ZarnError(
                    RuntimeError{RuntimeError::TooManyResults{result.states.size(), *results_limit}}));
            State s = std::move(**a);
            auto& bucket = seen[s.hash()];
            bool dup = std::any_of(bucket.begin(), bucket.end(),
                                   [&](std::size_t i) { return result.states[i] == s; });
            if (dup)
                continue;
            bucket.push_back(result.states.size());
            result.states.push_back(std::move(s));
        }
    }
    result.table = cache->snapshot();
    qs.table.reset();
    cache.reset();

    // Keep only the tables the states reach: each reached table's answers are read once, for the keys they
    // call that were not reached yet.
    KeySet reachable;
    {
        std::vector<const CacheKey*> pending;
        KeySet roots;
        KeyCollector<KeySet> collect(roots);
        for (const auto& s : result.states)
            collect.add(s);
        for (const auto& k : roots) {
            if (const auto [at, fresh] = reachable.insert(k); fresh)
                pending.push_back(&*at);
        }
        while (!pending.empty()) {
            const CacheKey& k = *pending.back();
            pending.pop_back();
            const CacheEntry* e = result.table.find(k);
            if (!e) {
                log::error(kQueryTarget, "table entry not found: {}", rules::format_call(k));
                continue;
            }
            each_tabled_key(e->results, [&](const CacheKey& called) {
                if (const auto [at, fresh] = reachable.insert(called); fresh)
                    pending.push_back(&*at);
            });
        }
    }
    result.table.retain([&](const CacheKey& k, const CacheEntry&) { return reachable.contains(k); });

    if (log::enabled(log::Level::Debug, kQueryTarget))
        log::debug(kQueryTarget, "Inlining memoized entries result={}", display(result));
    auto inlined =
        optimizations::inline_memoized_entries(result, kb.rules, results_limit, memoized_table_states_limit);
    if (!inlined)
        return std::unexpected(ZarnError(std::move(inlined.error())));
    optimizations::drop_nonrec_self_calls(result.table, kb.rules);

    if (cancel::requested())
        return std::unexpected(ZarnError(RuntimeError{RuntimeError::Cancelled{}}));
    return result;
}

// ---- Validation ----------------------------------------------------------------------------------------

ValidationOutcome validate_but_allow_errors_to_be_ignored(QueryResult result) {
    for (auto& s : result.states)
        rules::simplify_negated_subqueries(s);
    rules::simplify_table_negations(result.table);
    auto inlined = optimizations::inline_non_recursive_table_entries(std::move(result));
    if (!inlined)
        return Fatal{std::move(inlined.error())};
    result = std::move(*inlined);

    std::set<CacheKey> roots;
    KeyCollector<std::set<CacheKey>> collect(roots);
    for (const auto& s : result.states)
        collect.add(s);
    if (auto msg = rules::check_mutual_recursion(result.table, roots))
        return Ignorable{std::move(result), std::move(*msg)};

    std::size_t most = 0;
    for (const auto& [k, e] : result.table) {
        if (auto summary = kept_summary(e.results)) {
            most = std::max(most, summary->most_facts);
            continue;
        }
        for (const auto& s : e.results)
            most = std::max(most, facts_in(s));
    }
    if (most > kMaxFactsPerState) {
        log::warn(kQueryTarget, "query exceeded the maximum number of facts");
        return Ignorable{std::move(result), std::string(kTooManyFacts)};
    }
    for (const auto& [k, e] : result.table) {
        if (e.noms.size() > kMaxTableArguments) {
            auto msg = fmt::format(
                "Policy contains a recursive rule ({}) with over five arguments. This is not supported.",
                k.name);
            return Ignorable{std::move(result), std::move(msg)};
        }
    }
    if (auto msg = rules::check_nonlinear_recursion(result.table))
        return Ignorable{std::move(result), std::move(*msg)};
    if (auto msg = rules::check_recursive_negation(result.table))
        return Ignorable{std::move(result), std::move(*msg)};
    for (const auto& s : result.states) {
        if (facts_in(s) > kMaxFactsPerState) {
            log::warn(kQueryTarget, "query exceeded the maximum number of facts");
            return Ignorable{std::move(result), std::string(kTooManyFacts)};
        }
    }
    return Valid{std::move(result)};
}

std::expected<QueryResult, error::RuntimeError> validate(QueryResult result) {
    auto outcome = validate_but_allow_errors_to_be_ignored(std::move(result));
    if (auto* v = std::get_if<Valid>(&outcome))
        return std::move(v->result);
    if (auto* f = std::get_if<Fatal>(&outcome))
        return std::unexpected(std::move(f->error));
    return std::unexpected(
        RuntimeError{RuntimeError::InvalidQuery{std::move(std::get<Ignorable>(outcome).message)}});
}

namespace {

// Keeps the states without a call of a removed key; negated subqueries are pruned the same way and
// dropped when nothing is left of them.
void prune_states(std::vector<State>& states,
                  const std::unordered_set<CacheKey, rules::CacheKeyHash>& removed) {
    std::vector<State> kept;
    for (auto& s : states) {
        bool calls = std::any_of(s.table_calls.begin(), s.table_calls.end(),
                                 [&](const TableCall& c) { return removed.contains(c.key); });
        if (calls)
            continue;
        if (!s.negated_subqueries.empty_list()) {
            std::vector<NegatedSubquery> qs;
            for (auto q : s.negated_subqueries) {
                prune_states(q.states, removed);
                if (!q.states.empty())
                    qs.push_back(std::move(q));
            }
            s.negated_subqueries.assign(std::move(qs));
        }
        kept.push_back(std::move(s));
    }
    states = std::move(kept);
}

} // namespace

void drop_tables_without_base_case(QueryResult& result) {
    std::unordered_set<CacheKey, rules::CacheKeyHash> removed;
    result.table.retain([&](const CacheKey& k, CacheEntry& e) {
        std::vector<State> states = e.results.take();
        prune_states(states, removed);
        bool no_base =
            std::all_of(states.begin(), states.end(), [&](const State& s) { return calls_key(s, k); });
        e.results.assign(std::move(states));
        if (no_base) {
            removed.insert(k);
            return false;
        }
        return true;
    });
    prune_states(result.states, removed);
}

// ---- Facts and signatures ------------------------------------------------------------------------------

void QueryResult::apply_fact(const zarn_ast::Fact& fact) {
    Vals values;
    values.reserve(fact.args.size());
    for (const auto& a : fact.args)
        values.push_back(to_val(a));
    const std::string_view predicate = fact.predicate.view();
    std::set<CacheKey> satisfied;
    auto rewrite = [&](std::vector<State> states) {
        std::vector<State> out;
        for (auto& s : states) {
            if (!satisfied.empty() &&
                std::any_of(s.table_calls.begin(), s.table_calls.end(),
                            [&](const TableCall& c) { return satisfied.contains(c.key); }))
                out.push_back(s);
            auto applied = State::discharge_matching_calls(std::move(s), predicate, values);
            std::move(applied.begin(), applied.end(), std::back_inserter(out));
        }
        return out;
    };
    for (auto& [k, e] : table.entries()) {
        auto rewritten = rewrite(e.results.take());
        if (!rewritten.empty())
            satisfied.insert(k);
        e.results.assign(std::move(rewritten));
    }
    states = rewrite(std::move(states));
}

namespace {

// A map from variables to values that scans a short list and indexes a long one: most states have a
// few dozen variables, which a scan finds faster than a hash table.
template <class V> class NomMap {
public:
    V* find(const Nom& n) {
        if (index_.empty()) {
            for (auto& [k, v] : items_)
                if (k == n)
                    return &v;
            return nullptr;
        }
        auto it = index_.find(n);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    const V* find(const Nom& n) const { return const_cast<NomMap*>(this)->find(n); }
    bool contains(const Nom& n) const { return find(n) != nullptr; }
    void set(const Nom& n, V v) {
        if (V* old = find(n)) {
            *old = std::move(v);
            return;
        }
        items_.emplace_back(n, std::move(v));
        if (!index_.empty()) {
            index_.emplace(n, items_.size() - 1);
        } else if (items_.size() > kScanned) {
            for (std::size_t i = 0; i < items_.size(); ++i)
                index_.emplace(items_[i].first, i);
        }
    }
    void clear() {
        items_.clear();
        index_.clear();
    }

private:
    static constexpr std::size_t kScanned = 32;
    std::vector<std::pair<Nom, V>> items_;
    std::unordered_map<Nom, std::size_t> index_;
};

// The substitutions of one state as `State::canonicalize_substitutions` leaves them, read without
// rewriting the state: the rewrites go to a small overlay over the state's own map. Rewriting the map
// itself would copy every chunk that the state shares with its siblings and rebuild it in the pruning,
// only for the extraction to read a handful of variables and drop the state.
class CanonicalView {
public:
    void reset(const State& s, const std::vector<Nom>& extra_noms) {
        sub_ = &s.sub;
        overlay_.clear();
        kept_.clear();
        // The same variables, in the same order, as the canonicalisation walks.
        noms_.clear();
        for (const auto& f : s.facts)
            noms_.insert(noms_.end(), f.args.begin(), f.args.end());
        for (const auto& c : s.table_calls)
            noms_.insert(noms_.end(), c.args.begin(), c.args.end());
        noms_.insert(noms_.end(), extra_noms.begin(), extra_noms.end());
        for (const auto& q : s.negated_subqueries)
            noms_.insert(noms_.end(), q.vars.begin(), q.vars.end());

        for (const auto& n : noms_) {
            kept_.set(n, true);
            auto r = resolve(n, false);
            if (!r)
                continue;
            const Nom* t = r->val->as_var();
            if (!t) {
                overlay_.set(n, std::move(*r));
                continue;
            }
            if (*t == n)
                continue;
            Nom term = *t;
            if (kept_.contains(term)) {
                overlay_.set(n, Substitution{Val::var(term), std::nullopt});
                continue;
            }
            // The first of a group of joined variables becomes the one the others point at.
            std::optional<Substitution> old;
            if (const Substitution* e = find(term, false))
                old = *e;
            overlay_.set(term, Substitution{Val::var(n), std::nullopt});
            overlay_.set(n, std::move(old));
        }
    }

    // What `n` admits once the entries of variables outside the walk are pruned.
    Parameter parameter(const Nom& n) const {
        if (auto r = resolve(n, true))
            return Parameter::from(*r);
        return Parameter::free();
    }

private:
    // The entry of `n`: the overlay's when it has one (nothing when removed there), else the state's.
    const Substitution* find(const Nom& n, bool pruned) const {
        if (pruned && !kept_.contains(n))
            return nullptr;
        if (const auto* o = overlay_.find(n))
            return *o ? &**o : nullptr;
        return sub_->find(n);
    }

    // `stream::resolve_val` over the overlaid entries.
    std::optional<Substitution> resolve(const Nom& n, bool pruned) const {
        return stream::resolve_through([&](const Nom& m) { return find(m, pruned); }, n);
    }

    const stream::SubMap* sub_ = nullptr;
    std::vector<Nom> noms_;
    NomMap<bool> kept_;
    NomMap<std::optional<Substitution>> overlay_;
};

// Signatures gathered unordered: most states repeat ones already found, which a hash finds with one
// comparison; the ordered set is built once at the end.
using SignatureSet = std::unordered_set<Signature, signatures::SignatureHash>;

// Inserts a copy of `sig` unless the set holds it already; `sig` is scratch space reused between calls.
void insert_signature(SignatureSet& out, const Signature& sig) {
    if (!out.contains(sig))
        out.insert(sig);
}

std::set<Signature> ordered(SignatureSet&& set) {
    std::set<Signature> out;
    while (!set.empty())
        out.insert(std::move(set.extract(set.begin()).value()));
    return out;
}

} // namespace

std::expected<std::pair<std::set<Signature>, std::set<Signature>>, ZarnError>
QueryResult::extract_signatures(std::string_view name) && {
    auto valid = validate(std::move(*this));
    if (!valid)
        return std::unexpected(ZarnError(std::move(valid.error())));
    QueryResult r = std::move(*valid);
    std::erase_if(r.states, [&](const State& s) { return is_tautological_for_query(s, name, r.noms); });
    for (auto& [k, e] : r.table.entries()) {
        if (std::none_of(e.results.begin(), e.results.end(), [&](const State& s) { return calls_key(s, k); }))
            continue;
        auto states = e.results.take();
        std::erase_if(states, [&](const State& s) { return calls_key(s, k); });
        e.results.assign(std::move(states));
    }
    auto inlined = optimizations::inline_non_recursive_table_entries(std::move(r));
    if (!inlined)
        return std::unexpected(ZarnError(std::move(inlined.error())));
    r = std::move(*inlined);
    // Signatures come from the states alone: the tables they still call are not read again.
    r.table = rules::Table{};

    SignatureSet facts, queries;
    CanonicalView view;
    Signature sig;
    struct Pending {
        const State* state;
        const std::vector<Nom>* extra_noms;
    };
    std::vector<Pending> nested;
    for (auto& s : r.states) {
        view.reset(s, r.noms);
        // Parameters follow the argument positions of the query call (arg10 after arg9, not after arg1).
        sig.name.assign(name);
        sig.parameters.clear();
        if (!r.call_args.empty()) {
            for (const auto& a : r.call_args)
                sig.parameters.push_back(a ? view.parameter(*a) : Parameter::free());
        } else {
            for (const auto& n : r.noms)
                sig.parameters.push_back(view.parameter(n));
        }
        insert_signature(queries, sig);

        // The pending facts of the state, then those of the states of its negated subqueries at any depth,
        // each read as canonicalised against the variables of its own subquery.
        nested.clear();
        const State* current = &s;
        for (;;) {
            for (const auto& f : current->facts) {
                sig.name.assign(f.predicate.view());
                sig.parameters.clear();
                for (const auto& a : f.args)
                    sig.parameters.push_back(view.parameter(a));
                insert_signature(facts, sig);
            }
            for (const auto& q : current->negated_subqueries)
                for (const auto& inner : q.states)
                    nested.push_back(Pending{&inner, &q.vars});
            if (nested.empty())
                break;
            current = nested.back().state;
            view.reset(*current, *nested.back().extra_noms);
            nested.pop_back();
        }
        // The state is done with: its memory goes back before the next one is read.
        s = State{};
    }
    return std::make_pair(ordered(std::move(facts)), ordered(std::move(queries)));
}

} // namespace zarn_core::qe::query

// ---- What the load pipeline and the facade call --------------------------------------------------------

namespace zarn_core::qe::query {

std::expected<std::shared_ptr<const QueryResult>, ZarnError> query(const zarn_ast::Ast<zarn_ast::Call>& term,
                                                                   const kb::KnowledgeBase& kb,
                                                                   std::optional<std::size_t> first_limit,
                                                                   std::optional<std::size_t> second_limit) {
    zarn_ast::Ast<zarn_ast::Expression> expr(term.source_info, zarn_ast::Expression::call(*term));
    auto r = run_query(expr, kb, first_limit, second_limit);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return std::make_shared<const QueryResult>(std::move(*r));
}

} // namespace zarn_core::qe::query

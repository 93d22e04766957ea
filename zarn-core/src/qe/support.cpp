/*
 * Small conversions for query evaluation: lists of variables, states, values and comparisons go
 * in, and renamed, resolved, merged or evaluated lists come out. Bindings are read from a
 * substitution map through `stream::resolve_val`, and the inputs passed by const reference stay
 * untouched. State that outlives a call sits in the `Renaming` table the caller passes along and
 * in `DistinctStates`, which keeps equal states once under a hash supplied by the caller.
 */
#include "zarn_core/qe/support.hpp"

#include <fmt/format.h>

#include "zarn_core/qe/static_facts.hpp"

namespace zarn_core::qe {

std::vector<Nom> collect_noms(const std::vector<Nom>& noms, Renaming& table) {
    std::vector<Nom> out;
    out.reserve(noms.size());
    for (const auto& n : noms)
        out.push_back(table.rename(n));
    return out;
}

std::vector<State> collect_states_with_substitution(const std::vector<State>& states, Renaming& table) {
    std::vector<State> out;
    out.reserve(states.size());
    for (const auto& s : states)
        out.push_back(s.rename_vars(table));
    return out;
}

// The result has one entry per variable, in the same order, so the two lists can be paired by
// index.
std::vector<Substitution> collect_resolved_substitutions(const std::vector<Nom>& noms, const State& state) {
    std::vector<Substitution> out;
    out.reserve(noms.size());
    for (const auto& n : noms) {
        auto r = stream::resolve_val(state.sub, n);
        // An unresolved variable still takes a slot, a default-built substitution; skipping it
        // would shift every later entry.
        if (!r) {
            out.emplace_back();
            continue;
        }
        // A value that is itself a variable is cleared, so an entry carries a non-variable value
        // or no value, next to whatever else the substitution holds.
        if (r->val() && r->val()->is_var())
            r->clear_val();
        out.push_back(std::move(*r));
    }
    return out;
}

Vals concrete_values_to_vals(const std::vector<zarn_ast::terms::ConcreteValue>& values) {
    Vals out;
    out.reserve(values.size());
    for (const auto& v : values)
        out.push_back(to_val(v));
    return out;
}

// All or nothing: one value that cannot be made concrete gives nullopt for the whole list, while
// an empty list gives an empty vector.
std::optional<std::vector<zarn_ast::terms::ConcreteValue>> concrete_values_under_state(const Vals& vals,
                                                                                       const State& state) {
    std::vector<zarn_ast::terms::ConcreteValue> out;
    out.reserve(vals.size());
    for (const auto& v : vals) {
        std::optional<zarn_ast::terms::ConcreteValue> c;
        if (const Nom* n = v.as_var()) {
            if (auto r = stream::resolve_val(state.sub, *n))
                c = to_concrete(*r->val());
        } else {
            c = to_concrete(v);
        }
        if (!c)
            return std::nullopt;
        out.push_back(std::move(*c));
    }
    return out;
}

} // namespace zarn_core::qe

namespace zarn_core::qe::rules {

// The range is half-open: text `f` with first 1 and last 3 gives `f.out1` and `f.out2`, and first
// >= last gives an empty list.
std::vector<Sym> collect_fact_arg_names(std::string_view text, std::size_t first, std::size_t last) {
    std::vector<Sym> out;
    for (std::size_t i = first; i < last; ++i)
        out.emplace_back(fmt::format("{}.out{}", text, i));
    return out;
}

std::vector<State> merge_with_each_state(const State& state, const std::vector<State>& states) {
    std::vector<State> out;
    for (const auto& other : states) {
        // Merging alters its target, so each attempt starts from a fresh copy of `state`. A failed
        // merge is dropped with its copy, so positions in the result need not match those in
        // `states`.
        State copy = state;
        if (copy.merge_in_place(other))
            out.push_back(std::move(copy));
    }
    return out;
}

// Gathers keys from the states inside negated subqueries only; a tabled call made directly by one
// of `states` is not added by this loop. Keys already in `out` stay.
void collect_negated_tabled_calls(const std::vector<State>& states, std::set<CacheKey>& out) {
    for (const auto& s : states) {
        for (const auto& q : s.negated_subqueries) {
            for (const auto& nested : q.states)
                nested.collect_tabled_call_keys(out);
        }
    }
}

} // namespace zarn_core::qe::rules

namespace zarn_core::qe::reify {

std::vector<Sym> collect_output_names(std::size_t first, std::size_t last) {
    std::vector<Sym> out;
    for (std::size_t i = first; i < last; ++i)
        out.emplace_back(fmt::format("out{}", i));
    return out;
}

} // namespace zarn_core::qe::reify

namespace zarn_core::qe::query {

// The set both orders the keys and drops duplicates; the vector is taken by value so that its keys
// can be moved out.
std::set<rules::CacheKey> sort_table_entries(std::vector<rules::CacheKey> keys) {
    return std::set<rules::CacheKey>(std::make_move_iterator(keys.begin()),
                                     std::make_move_iterator(keys.end()));
}

// Returns the state's position and whether it was already there: true means a duplicate, the
// reverse of what the standard containers report.
std::pair<std::size_t, bool> DistinctStates::insert(State state, std::uint64_t hash) {
    auto [lo, hi] = index_.equal_range(hash);
    for (auto it = lo; it != hi; ++it) {
        // Different states can share a hash, so a match of the hash only picks candidates and full
        // equality decides.
        if (states_[it->second] == state)
            return {it->second, true};
    }
    const std::size_t pos = states_.size();
    states_.push_back(std::move(state));
    // The index stores positions rather than pointers, which stay right when `states_` grows and
    // reallocates.
    index_.emplace(hash, pos);
    return {pos, false};
}

std::pair<std::size_t, bool> insert_distinct_state(DistinctStates& set, State state, std::uint64_t hash) {
    return set.insert(std::move(state), hash);
}

std::expected<std::vector<bool>, bindings::ReificationError>
evaluate_state_comparisons(const std::vector<Comparison>& comparisons, const stream::SubMap& sub,
                           QueryClock& clock) {
    // A variable that resolves is replaced by its value; one that does not is passed on as the
    // variable itself.
    auto prepare = [&](const Val& v) -> Val {
        if (const Nom* n = v.as_var()) {
            if (auto r = stream::resolve_val(sub, *n))
                return std::move(*r->val());
        }
        return v;
    };
    std::vector<bool> out;
    out.reserve(comparisons.size());
    for (const auto& c : comparisons) {
        auto r = evaluate_comparison(prepare(c.left), c.op, prepare(c.right), clock);
        // The first failing comparison ends the call and its error replaces the results gathered
        // so far. On success, result i belongs to comparison i.
        if (!r)
            return std::unexpected(std::move(r.error()));
        out.push_back(*r);
    }
    return out;
}

} // namespace zarn_core::qe::query

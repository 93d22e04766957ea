#pragma once
// Operations over engine records that tabling, query results, reification and the test driver share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn_ast/terms.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/qe/cache_key.hpp"
#include "zarn_core/qe/compare.hpp"
#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe {

// One replacement per variable, in order; a variable met again gets the same replacement.
std::vector<Nom> collect_noms(const std::vector<Nom>& noms, Renaming& table);
// Copies of the states with their variables renamed through one table.
std::vector<State> collect_states_with_substitution(const std::vector<State>& states, Renaming& table);

// Per variable its resolved substitution; a value that is still a variable is dropped (the type stays).
std::vector<Substitution> collect_resolved_substitutions(const std::vector<Nom>& noms, const State& state);
// Engine values of ground values, in order.
Vals concrete_values_to_vals(const std::vector<zarn_ast::terms::ConcreteValue>& values);
// The ground values the state gives `vals`; nothing as soon as one has none.
std::optional<std::vector<zarn_ast::terms::ConcreteValue>> concrete_values_under_state(const Vals& vals,
                                                                                       const State& state);

} // namespace zarn_core::qe

namespace zarn_core::qe::rules {

// "{text}.out{i}" for each position of [first, last).
std::vector<Sym> collect_fact_arg_names(std::string_view text, std::size_t first, std::size_t last);

// The merges of `state` with each of `states`, in order; contradictions give nothing.
std::vector<State> merge_with_each_state(const State& state, const std::vector<State>& states);

// For each table (key and states), the keys of the tabled calls its states make, without its own key.
template <class Entries, class KeyOf, class StatesOf>
std::map<CacheKey, std::set<CacheKey>> table_dependencies(const Entries& entries, KeyOf key_of,
                                                          StatesOf states_of) {
    std::map<CacheKey, std::set<CacheKey>> out;
    for (const auto& e : entries) {
        const CacheKey& key = key_of(e);
        auto& deps = out[key];
        for (const State& s : states_of(e))
            s.collect_tabled_call_keys(deps);
        deps.erase(key);
    }
    return out;
}

// Inserts the keys of the tabled calls made under negation in `states`.
void collect_negated_tabled_calls(const std::vector<State>& states, std::set<CacheKey>& out);

} // namespace zarn_core::qe::rules

namespace zarn_core::qe::reify {
// "out0", "out1", … for each position of [first, last).
std::vector<Sym> collect_output_names(std::size_t first, std::size_t last);
} // namespace zarn_core::qe::reify

namespace zarn_core::qe::query {

// The keys in order, each once.
std::set<rules::CacheKey> sort_table_entries(std::vector<rules::CacheKey> keys);

// An insertion-ordered set of distinct states: the first of equal states keeps its place.
class DistinctStates {
public:
    // The state's position and whether an equal state was already there. `hash` is `state.hash()`.
    std::pair<std::size_t, bool> insert(State state, std::uint64_t hash);
    std::pair<std::size_t, bool> insert(State state) {
        const auto h = state.hash();
        return insert(std::move(state), h);
    }
    const std::vector<State>& states() const noexcept { return states_; }
    std::vector<State> take() noexcept {
        index_.clear();
        return std::move(states_);
    }
    std::size_t size() const noexcept { return states_.size(); }

private:
    std::vector<State> states_;
    std::unordered_multimap<std::uint64_t, std::size_t> index_;
};

std::pair<std::size_t, bool> insert_distinct_state(DistinctStates& set, State state, std::uint64_t hash);

// The truth value of each comparison in order, after replacing every variable side by what `sub` knows
// about it; the first error ends the evaluation.
std::expected<std::vector<bool>, bindings::ReificationError>
evaluate_state_comparisons(const std::vector<Comparison>& comparisons, const stream::SubMap& sub,
                           QueryClock& clock);

} // namespace zarn_core::qe::query

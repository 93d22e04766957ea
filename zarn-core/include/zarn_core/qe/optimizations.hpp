#pragma once
// Inlining of memoised table entries: a table's answers merged into every state that calls it.

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarn_core/error.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/query.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe::optimizations {

using query::QueryResult;
using rules::CacheEntry;
using rules::CacheKey;

// Which entries of a table call which tables, kept up to date while entries are inlined, so that an
// inlining visits only the callers of the inlined entry. It may name an entry that no longer calls a key;
// never the other way round.
class CallerIndex {
public:
    explicit CallerIndex(const rules::Table& table);
    bool may_call(const CacheKey& caller, const CacheKey& callee) const;
    // After `entry` was inlined under `key` into its callers: they now call what its answers call.
    void inlined(const CacheKey& key, const CacheEntry& entry, bool entry_kept);

private:
    using Keys = std::unordered_set<CacheKey, rules::CacheKeyHash>;
    std::unordered_map<CacheKey, Keys, rules::CacheKeyHash> callers_;
};

// The states that replace `state` once every call of `key` in it (negated subqueries included) is
// replaced by the answers of `entry`. `counter` stands for the number of query states and stops a large
// inlining early once it reaches twice `results_limit`.
std::expected<std::vector<State>, error::RuntimeError>
inline_table_entry(State state, const CacheKey& key, const CacheEntry& entry, std::size_t* counter,
                   std::optional<std::size_t> results_limit);

// As above; with `keep_table_call` the unchanged state stays as one more alternative.
std::expected<std::vector<State>, error::RuntimeError>
inline_entries_into_state(State state, const CacheKey& key, const CacheEntry& entry, std::size_t* counter,
                          std::optional<std::size_t> results_limit, bool keep_table_call);

// Inlines `entry` into every table answer and every query state; without `keep_table_call` the entry
// leaves the table.
std::expected<void, error::RuntimeError>
inline_entry_into_query_result(QueryResult& result, const CacheKey& key, const CacheEntry& entry,
                               std::size_t* counter, std::optional<std::size_t> results_limit,
                               bool keep_table_call, const CallerIndex* callers = nullptr);

// Inlines every memoised (non-recursive) entry of a rule not written @noinline, then the answers the plan
// cannot express of the entries that remain. Returns the largest number of answers inlined in the
// first phase.
std::expected<std::size_t, error::RuntimeError>
inline_memoized_entries(QueryResult& result, const kb::Rules& rules, std::optional<std::size_t> results_limit,
                        std::optional<std::size_t> memoized_table_states_limit);

std::expected<void, error::RuntimeError>
partially_inline_memoized_unsupported_tables(QueryResult& result, const kb::Rules& rules,
                                             std::optional<std::size_t> results_limit,
                                             std::optional<std::size_t> memoized_table_states_limit);

// Whether an answer of `noms`' table calls one of `keys`, or leaves a parameter without a value, or binds
// it to a variable that no fact or table call of the answer reads.
bool is_unsupported_state(const State& state, const std::set<CacheKey>& keys, const std::vector<Nom>& noms);
std::pair<std::vector<State>, std::vector<State>> partition_unsupported_states(std::vector<State> states,
                                                                               const std::set<CacheKey>& keys,
                                                                               const CacheEntry& entry);

// Prepares a result whose states are read for signatures of the predicate `name` alone. Every memoised
// entry gets the answers of the memoised entries it calls, callees first, and then the answers that consist
// of bindings and pending facts only and agree on every parameter are folded into one: a state made with
// the folded answer gives exactly the signatures of the states made with each of them. The facts of such
// an answer are then summarised by one fact over the entry's parameters (`query::FactBundle`, kept in
// `result.fact_bundles`), so that callers copy a few variables instead of every fact below them. Entries
// whose answers reach a recursive or @noinline table or a negated subquery keep their answers apart, as
// the later passes read those one by one. Folding stops before an answer holds more than
// `max_folded_facts` pending facts; a summary keeps their count (`pending_facts_in`).
std::expected<void, error::RuntimeError> fold_answers_for_signatures(QueryResult& result,
                                                                     const kb::Rules& rules,
                                                                     std::string_view name,
                                                                     std::size_t max_folded_facts);
// A query whose states are read for signatures of `name`, its variables `noms`.
struct SignatureQuery {
    const std::vector<State>& states;
    const std::vector<Nom>& noms;
    std::string_view name;
};
// The same for a table that several queries read, each through its own states (which must reach every
// entry of the table between them); summaries go to `bundles`, which every reader's result shares.
std::expected<void, error::RuntimeError> fold_answers_for_signatures(rules::Table& table,
                                                                     std::span<const SignatureQuery> queries,
                                                                     const kb::Rules& rules,
                                                                     std::size_t max_folded_facts,
                                                                     query::FactBundles& bundles);
// The predicate of the pending fact that summarises a bundle and stands for `count` pending facts (see
// `query::FactBundle`); no policy can name it.
Sym folded_facts_predicate(std::size_t count);
// The number of pending facts that a fact of `predicate` stands for when it summarises a bundle; nothing
// for any other predicate.
std::optional<std::size_t> folded_count(Sym predicate);
// The pending facts of `s` as the limits on facts count them: a summary counts as the facts it stands for,
// so that folded and unfolded answers meet the same limits.
std::size_t pending_facts_in(const State& s);
// The pending facts and table calls of `s`, counted as above: what the limit of facts per state reads.
std::size_t facts_in(const State& s);
// For rules written @nonrec: drops the answers that call their own table.
void drop_nonrec_self_calls(rules::Table& table, const kb::Rules& rules);

// Inlines the entries marked recursive whose answers never call their own table.
std::expected<QueryResult, error::RuntimeError> inline_non_recursive_table_entries(QueryResult result);
std::optional<std::pair<CacheKey, CacheEntry>> next_non_recursive_entry(const rules::Table& table);

} // namespace zarn_core::qe::optimizations

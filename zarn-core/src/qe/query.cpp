// The query entry, query results and their validation.

#include <algorithm>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "answer_summary.hpp"
#include "log.hpp"
#include "table_keys.hpp"
#include "zarn_core/cancel.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/compiler.hpp"
#include "zarn_core/qe/dependency_graph.hpp"
#include "zarn_core/qe/optimizations.hpp"
#include "zarn_core/qe/query.hpp"

namespace zarn_core::qe::query {

namespace {

using error::RuntimeError;
using optimizations::facts_in;
using rules::CacheEntry;
using rules::CacheKey;

// Used for tables and for result states alike. The number is spelled out in the text, while the
// checks compare with kMaxFactsPerState, so a change of that limit has to be made here as well.
constexpr std::string_view kTooManyFacts =
    "Query exceeded the maximum number of facts that can be fetched in a "
    "single query. Queries can only include 64 facts.";

} // namespace

// ---- Display -------------------------------------------------------------------------------------------

std::string display(const QueryResult& r) {
    // Each name is followed by a comma and a blank, the last one included: the names a and b give
    // `Noms:a, b, `.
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

// ---- The query entry -----------------------------------------------------------------------------------

namespace {

// Drops the answers equal to one kept before. Most queries give a handful of answers, which are compared
// with each other directly: hashing a state walks all of it, where a comparison of two different states
// mostly ends at their sizes or first entry. Past a handful the kept states are hashed into buckets.
class DistinctStates {
public:
    // Holds a reference to the caller's vector and reads its current size on each call. After
    // admit returns true the caller must append that very state before calling again, and must not
    // remove or reorder states, or the stored positions no longer fit.
    explicit DistinctStates(const std::vector<State>& kept) : kept_(kept) {}

    // Whether `s` equals none of the kept states; if so, it is taken to be kept next.
    bool admit(const State& s) {
        if (kept_.size() < kCompareDirectly) {
            return std::none_of(kept_.begin(), kept_.end(), [&](const State& k) { return k == s; });
        }
        // Empty only on the first call past the threshold. The states kept until then were never
        // hashed, so they are all entered now; later calls add one position at a time.
        if (buckets_.empty()) {
            for (std::size_t i = 0; i < kept_.size(); ++i)
                buckets_[kept_[i].hash()].push_back(i);
        }
        auto& bucket = buckets_[s.hash()];
        // A shared hash is only a hint; the comparison decides, so two different states with the
        // same hash are both kept.
        if (std::any_of(bucket.begin(), bucket.end(), [&](std::size_t i) { return kept_[i] == s; }))
            return false;
        // This is the position the caller's push_back is about to fill: with 8 states kept, the
        // new one is recorded as number 8.
        bucket.push_back(kept_.size());
        return true;
    }

private:
    static constexpr std::size_t kCompareDirectly = 8;
    const std::vector<State>& kept_;
    // Maps a state's hash to positions in kept_. Positions stay right when the vector grows and
    // moves its elements, where pointers would not.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> buckets_;
};

// The query's variables and distinct states, its tables evaluated in `cache` (which may hold tables of
// earlier queries against the same knowledge base).
std::expected<QueryResult, ZarnError> evaluate(const zarn_ast::Ast<zarn_ast::Expression>& term,
                                               const kb::KnowledgeBase& kb,
                                               std::optional<std::size_t> results_limit,
                                               const std::shared_ptr<rules::TableCache>& cache) {
    // Gives the reference below something to bind to when the knowledge base has no set of static
    // rules; being static, it outlives the call.
    static const std::set<RuleId> no_static_rules;
    const std::set<RuleId>& static_ids = kb.static_rules ? *kb.static_rules : no_static_rules;
    compiler::CompileContext ctx{kb.resource_blocks, kb.rules, static_ids, kb, kb.static_facts};
    compiler::NameTable names;
    auto compiled = compiler::term_to_goal_for_query(ctx, 0, term, names, false);
    if (compiled.error)
        return std::unexpected(std::move(*compiled.error));

    QueryResult result;
    result.noms.assign(names.positive.begin(), names.positive.end());
    // One entry per argument, in order, so that positions match the call: a variable gives its
    // interned nom, anything else an empty entry. A call on a variable x and the number 3 gives
    // the nom of x, then nullopt. The list stays empty when the term is not a call. `at` relies on
    // the compile step above having interned the call's variables.
    if (const auto* call = term->as_call()) {
        for (const auto& a : call->args) {
            if (const auto* v = a->as_variable())
                result.call_args.push_back(names.interned.at(v->text()));
            else
                result.call_args.push_back(std::nullopt);
        }
    }

    // A knowledge base without compiled rules runs against an empty set instead of a null pointer.
    // The cache is shared with the caller, who takes the finished tables out of it afterwards.
    QueryState qs{kb.compiled_rules ? kb.compiled_rules : std::make_shared<const CompiledRules>(),
                  kb.static_facts, cache, 0};
    // Refers to result.states, so `result` must stay where it is until the loop has ended.
    DistinctStates distinct(result.states);
    Answers answers = stream::run(State{}, compiled.goal, qs);
    while (auto a = answers->next()) {
        // An answer is charged to the budget before it is compared with the others, so duplicates
        // cost as much as new ones. A failed answer and a spent budget both end in the same
        // recursion limit error, and the states gathered so far are discarded.
        if (!a->has_value() || !stream::AnswerBudget::spend(**a))
            return std::unexpected(ZarnError(error::QueryError{error::QueryError::RecursionLimit{}}));
        // Tested before the duplicate check. With a limit of 5, ten distinct states may be held,
        // and one more answer fails the query even if it equals one of them. Without a limit, only
        // the budget bounds the loop.
        if (results_limit && result.states.size() >= 2 * *results_limit)
            return std::unexpected(
                ZarnError(RuntimeError{RuntimeError::TooManyResults{result.states.size(), *results_limit}}));
        State s = std::move(**a);
        if (!distinct.admit(s))
            continue;
        // Kept until the result is read: no spare room left over from its evaluation.
        s.sub.compact();
        result.states.push_back(std::move(s));
    }
    return result;
}

// Per position in `table`, whether the states of `results` reach its entry: each reached entry's answers
// are read once, for the keys they call.
std::vector<bool> reachable_entries(std::span<const QueryResult* const> results, const rules::Table& table) {
    std::vector<bool> reached(table.size(), false);
    std::vector<std::size_t> pending;
    KeySet missing;
    // An entry is marked before it is queued, so it enters `pending` at most once and the walk
    // ends even when tables call each other in a circle. A key without an entry is logged the
    // first time only.
    const auto reach = [&](const CacheKey& k) {
        if (const auto at = table.position(k)) {
            if (!reached[*at]) {
                reached[*at] = true;
                pending.push_back(*at);
            }
        } else if (missing.insert(k).second) {
            log::error(kQueryTarget, "table entry not found: {}", rules::format_call(k));
        }
    };
    for (const QueryResult* r : results) {
        const CacheKey* last = nullptr;
        for (const auto& s : r->states)
            each_tabled_call(s, last, reach);
    }
    // Follows calls from table to table: an entry reached only through another entry's answers
    // counts as reached too.
    while (!pending.empty()) {
        const std::size_t at = pending.back();
        pending.pop_back();
        each_tabled_key(table.entries()[at].second.results, reach);
    }
    // The flags go by position, so they hold only while the table keeps its entries in this order.
    return reached;
}

// Inlines the memoised tables of an evaluated result whose table holds what its states reach.
std::expected<void, ZarnError> inline_tables(QueryResult& result, const kb::KnowledgeBase& kb,
                                             std::optional<std::size_t> results_limit,
                                             std::optional<std::size_t> memoized_table_states_limit) {
    // The level is tested first because display(result) would otherwise build the text of the
    // whole result for nothing.
    if (log::enabled(log::Level::Debug, kQueryTarget))
        log::debug(kQueryTarget, "Inlining memoized entries result={}", display(result));
    auto inlined =
        optimizations::inline_memoized_entries(result, kb.rules, results_limit, memoized_table_states_limit);
    if (!inlined)
        return std::unexpected(ZarnError(std::move(inlined.error())));
    optimizations::drop_nonrec_self_calls(result.table, kb.rules);
    // A cancel request turns the result into an error even when inlining itself reported none.
    if (cancel::requested())
        return std::unexpected(ZarnError(RuntimeError{RuntimeError::Cancelled{}}));
    return {};
}

} // namespace

// The steps depend on their order: evaluation fills the cache, the tables move into the result,
// those out of reach are dropped, answers are folded if signatures are asked for, and inlining
// comes last. Dropping first spares the later steps work on tables that no state uses.
std::expected<QueryResult, ZarnError> run_query(const zarn_ast::Ast<zarn_ast::Expression>& term,
                                                const kb::KnowledgeBase& kb,
                                                std::optional<std::size_t> results_limit,
                                                std::optional<std::size_t> memoized_table_states_limit,
                                                std::optional<std::string_view> signatures_of) {
    auto cache = rules::new_table_cache();
    auto result = evaluate(term, kb, results_limit, cache);
    if (!result)
        return result;
    // evaluate leaves result->table empty; until this line the tables exist only in the cache.
    result->table = cache->take_table();
    cache.reset();

    // Keep only the tables the states reach.
    {
        const QueryResult* const one[] = {&*result};
        result->table.retain_at(reachable_entries(one, result->table));
    }

    // Folding has to come before inlining, as it works on the answers while they still sit in
    // their tables. Without a name it is skipped.
    if (signatures_of) {
        // Half the fact limit for a folded answer leaves room for the facts of the states it goes into.
        if (auto folded = optimizations::fold_answers_for_signatures(*result, kb.rules, *signatures_of,
                                                                     kMaxFactsPerState / 2);
            !folded)
            return std::unexpected(ZarnError(std::move(folded.error())));
    }
    if (auto inlined = inline_tables(*result, kb, results_limit, memoized_table_states_limit); !inlined)
        return std::unexpected(std::move(inlined.error()));
    return result;
}

// Reports each index to `each` once, as a result or an error, and names[i] must belong to
// terms[i]. Callers must not count on the order: a single term and the fallback go upwards, while
// the shared path goes downwards, so three terms arrive as 2, 1, 0. With no terms `each` is not
// called.
void run_queries_for_signatures(
    std::span<const zarn_ast::Ast<zarn_ast::Expression>> terms, std::span<const std::string_view> names,
    const kb::KnowledgeBase& kb, std::size_t answers_budget,
    const std::function<void(std::size_t, std::expected<QueryResult, ZarnError>)>& each) {
    if (terms.size() == 1) {
        // The budget is not passed on, since evaluate spends through a static call. It therefore
        // has to be a named local that lives until run_query has returned.
        const stream::AnswerBudget budget(answers_budget);
        each(0, run_query(terms[0], kb, std::nullopt, std::nullopt, names[0]));
        return;
    }
    auto cache = rules::new_table_cache();
    std::vector<QueryResult> results;
    results.reserve(terms.size());
    for (const auto& term : terms) {
        // Each query spends its own budget; the tables that an earlier query evaluated cost it nothing.
        const stream::AnswerBudget budget(answers_budget);
        auto evaluated = evaluate(term, kb, std::nullopt, cache);
        if (!evaluated) {
            // An evaluation that stopped short may leave tables unfinished for the queries after it, and
            // spares the others less: each query runs on its own instead, for the same verdicts.
            cache.reset();
            results.clear();
            // Nothing has been handed to `each` before this point, so starting again from index 0
            // reports no query twice.
            for (std::size_t i = 0; i < terms.size(); ++i) {
                const stream::AnswerBudget own(answers_budget);
                each(i, run_query(terms[i], kb, std::nullopt, std::nullopt, names[i]));
            }
            return;
        }
        results.push_back(std::move(*evaluated));
    }
    rules::Table shared = cache->take_table();
    cache.reset();

    // Pointers into `results` are taken only now that the vector no longer grows.
    std::vector<const QueryResult*> evaluated;
    std::vector<optimizations::SignatureQuery> readers;
    for (std::size_t i = 0; i < results.size(); ++i) {
        evaluated.push_back(&results[i]);
        readers.push_back(optimizations::SignatureQuery{results[i].states, results[i].noms, names[i]});
    }
    // An entry stays if at least one of the queries reaches it.
    shared.retain_at(reachable_entries(evaluated, shared));

    // Folding fills the bundles once for all queries; each result later holds a share, which keeps
    // them alive after this function returns.
    auto bundles = std::make_shared<FactBundles>();
    if (auto folded = optimizations::fold_answers_for_signatures(shared, readers, kb.rules,
                                                                 kMaxFactsPerState / 2, *bundles);
        !folded) {
        // The tables were folded together, so a failure counts for every query. The error is
        // copied, not moved, because each of them needs its own.
        for (std::size_t i = 0; i < results.size(); ++i)
            each(i, std::unexpected(ZarnError(folded.error())));
        return;
    }

    // Each result takes the folded tables it reaches, the last queries first: the first query, which
    // callers give the most tables, inlines last and alone. The last result to reach a table takes the table
    // itself; the others take copies that share its answers until one of them changes its own.
    std::vector<rules::Table::Entry> folded;
    // Found per query and before `take`, because the lookup by key needs the table whole. The
    // second index of `reaches` is the position that the entry then has in `folded`.
    std::vector<std::vector<bool>> reaches(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const QueryResult* const one[] = {&results[i]};
        reaches[i] = reachable_entries(one, shared);
    }
    folded = shared.take();
    // The test reads i before lowering it, so the body sees the last index down to 0 and the loop
    // ends without the unsigned index running below zero there.
    for (std::size_t i = results.size(); i-- > 0;) {
        QueryResult& r = results[i];
        for (std::size_t e = 0; e < folded.size(); ++e) {
            if (!reaches[i][e])
                continue;
            // True while a query with a lower index, whose turn is still to come, needs the entry.
            // If queries 0 and 2 of three reach it, query 2 gets a copy, query 1 skips it and
            // query 0 takes the entry itself. Moving it any earlier would leave query 0 an emptied
            // entry.
            const bool later = std::any_of(reaches.begin(), reaches.begin() + static_cast<std::ptrdiff_t>(i),
                                           [&](const std::vector<bool>& other) { return other[e]; });
            if (later)
                r.table.append(folded[e].first, folded[e].second);
            else
                r.table.append(std::move(folded[e].first), std::move(folded[e].second));
        }
        r.fact_bundles = bundles;
        // Here a failure concerns one query alone; the others still get their results.
        if (auto inlined = inline_tables(r, kb, std::nullopt, std::nullopt); !inlined) {
            each(i, std::unexpected(std::move(inlined.error())));
            continue;
        }
        each(i, std::move(r));
    }
}

// ---- Validation ----------------------------------------------------------------------------------------

ValidationOutcome validate_but_allow_errors_to_be_ignored(QueryResult result) {
    // The checks run in a fixed order and the first that fails sets the message. Only a failure of
    // the inlining is Fatal; the later checks return Ignorable together with the result, so that a
    // caller can go on with it. Negations are simplified and tables inlined first, so the checks
    // judge what is left after that.
    for (auto& s : result.states)
        rules::simplify_negated_subqueries(s);
    rules::simplify_table_negations(result.table);
    auto inlined = optimizations::inline_non_recursive_table_entries(std::move(result));
    if (!inlined)
        return Fatal{std::move(inlined.error())};
    result = std::move(*inlined);

    // The keys that the result's own states call are the starting points for the mutual recursion
    // check.
    std::set<CacheKey> roots;
    const CacheKey* last = nullptr;
    for (const auto& s : result.states)
        each_tabled_call(s, last, [&](const CacheKey& k) { roots.insert(k); });
    if (auto msg = rules::check_mutual_recursion(result.table, roots))
        return Ignorable{std::move(result), std::move(*msg)};

    // Finds the largest number of facts in one table answer. Where a summary has been kept, its
    // figure is used and the answers are not walked. A state with exactly kMaxFactsPerState facts
    // passes, as the comparison is strict.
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
    // As with the fact limit, the message spells its number out, while the check uses
    // kMaxTableArguments.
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
    // The result's own states come last, so a problem in a table is reported ahead of one here.
    for (const auto& s : result.states) {
        if (facts_in(s) > kMaxFactsPerState) {
            log::warn(kQueryTarget, "query exceeded the maximum number of facts");
            return Ignorable{std::move(result), std::string(kTooManyFacts)};
        }
    }
    return Valid{std::move(result)};
}

// The strict form: an Ignorable outcome becomes an InvalidQuery error with the same message, and
// its result is lost. A Fatal error is passed on as it is.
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
        // A state needs all its calls to hold, so a single call of a removed key rules it out.
        bool calls = std::any_of(s.table_calls.begin(), s.table_calls.end(),
                                 [&](const TableCall& c) { return removed.contains(c.key); });
        if (calls)
            continue;
        if (!s.negated_subqueries.empty_list()) {
            std::vector<NegatedSubquery> qs;
            // Works on a copy of each subquery and puts the new list in place in one go
            // afterwards. The recursion reaches subqueries nested inside these.
            for (auto q : s.negated_subqueries) {
                prune_states(q.states, removed);
                // A subquery without states can no longer match, so its negation holds by itself
                // and asks nothing more of the state.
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
    // Grows during the pass: an entry is pruned by the keys removed before its turn, and the
    // result's own states, pruned last, by all of them.
    std::unordered_set<CacheKey, rules::CacheKeyHash> removed;
    result.table.retain([&](const CacheKey& k, CacheEntry& e) {
        std::vector<State> states = e.results.take();
        prune_states(states, removed);
        // True for an empty list as well, so an entry that lost all its states to pruning goes
        // too. An entry k whose states all call k is removed; one with a further state that does
        // not call k stays, since that state can start the recursion.
        bool no_base =
            std::all_of(states.begin(), states.end(), [&](const State& s) { return calls_key(s, k); });
        // `take` moved the states out of the entry, so the pruned list has to be put back for an
        // entry that stays.
        e.results.assign(std::move(states));
        if (no_base) {
            removed.insert(k);
            return false;
        }
        return true;
    });
    prune_states(result.states, removed);
}

// ---- Facts ------------------------------------------------------------------------------------------------

void QueryResult::apply_fact(const zarn_ast::Fact& fact) {
    Vals values;
    values.reserve(fact.args.size());
    for (const auto& a : fact.args)
        values.push_back(to_val(a));
    const std::string_view predicate = fact.predicate.view();
    // Keys of the entries that still have answers after rewriting. The lambda below reads it by
    // reference, so each entry sees the keys added before its turn and the result's states see
    // them all.
    std::set<CacheKey> satisfied;
    auto rewrite = [&](std::vector<State> states) {
        std::vector<State> out;
        for (auto& s : states) {
            // A state that calls such a table is kept unchanged beside its rewritten forms, since
            // the table can still answer that call. The copy has to be made before the move below
            // empties `s`.
            if (!satisfied.empty() &&
                std::any_of(s.table_calls.begin(), s.table_calls.end(),
                            [&](const TableCall& c) { return satisfied.contains(c.key); }))
                out.push_back(s);
            // One state may give several states or none; with none, and no unchanged copy kept
            // above, it disappears from the list.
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
    // Comes after the tables because it relies on the complete `satisfied` set.
    states = rewrite(std::move(states));
}

// ---- What the load pipeline and the facade call --------------------------------------------------------

std::expected<std::shared_ptr<const QueryResult>, ZarnError> query(const zarn_ast::Ast<zarn_ast::Call>& term,
                                                                   const kb::KnowledgeBase& kb,
                                                                   std::optional<std::size_t> first_limit,
                                                                   std::optional<std::size_t> second_limit) {
    // run_query takes an expression, so the call is wrapped in one that keeps its source position.
    // The first limit bounds the result's states, the second the states of memoised tables. No
    // signature name is passed, so answers are not folded.
    zarn_ast::Ast<zarn_ast::Expression> expr(term.source_info, zarn_ast::Expression::call(*term));
    auto r = run_query(expr, kb, first_limit, second_limit);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return std::make_shared<const QueryResult>(std::move(*r));
}

} // namespace zarn_core::qe::query

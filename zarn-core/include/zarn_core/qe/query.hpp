#pragma once
// The query entry and what a query produces: its variables, its distinct solution states and the memo
// tables those states still call into; with the checks that stand between a result and its plans.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/engine_seams.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/qe/signatures.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::kb {
class KnowledgeBase;
}

namespace zarn_core::qe::query {

// Facts per state (pending facts and table calls together) that a plan can fetch.
inline constexpr std::size_t kMaxFactsPerState = 64;
// Arguments of a table that stays a relation of the plan.
inline constexpr std::size_t kMaxTableArguments = 5;

// While one is alive on a thread, the closures of memo tables that holds() and values_for_var() compute
// there are kept and reused by later results whose tables are the same. Only for results of queries
// against one and the same knowledge base, such as the assertions of one test run; a table is known by
// its keys and sizes, so a result rewritten after its query (apply_fact) must not be evaluated there.
class ClosureReuse {
public:
    ClosureReuse();
    ~ClosureReuse();
    ClosureReuse(const ClosureReuse&) = delete;
    ClosureReuse& operator=(const ClosureReuse&) = delete;

    struct Store;

private:
    friend struct QueryResult;
    std::unique_ptr<Store> store_;
    ClosureReuse* previous_;
};

// The pending facts of answers that a result read for signatures holds in summary
// (`optimizations::fold_answers_for_signatures`). A pending fact of the predicate
// `optimizations::folded_facts_predicate(count)` stands for the facts of one bundle: its first argument is
// bound to the bundle's position in `QueryResult::fact_bundles`, the others are the bundle's parameters,
// and its predicate holds how many pending facts the summarised answer held (which the limits count).
struct FactBundle {
    // An argument of a fact: one of the bundle's parameters, or a fixed parameter. The bundles of a large
    // policy hold over a hundred thousand arguments, and their fixed parameters take a few hundred
    // distinct values: an argument is a position, and the bundles of a result keep each fixed parameter
    // once (`FactBundles`).
    struct Arg {
        // The position among the bundle's parameters, or among the fixed ones.
        std::uint32_t at = 0;
        bool fixed = false;
    };
    struct Fact {
        Sym predicate;
        std::vector<Arg> args;
        // Set when the fact is itself the summary of another bundle (`args` are that bundle's parameters).
        std::optional<std::size_t> bundle;
    };
    std::vector<Fact> facts;
};

// The bundles of a result, and the fixed parameters that their facts read, each kept once.
class FactBundles {
public:
    std::vector<FactBundle> list;

    // The argument that stands for the fixed parameter `p`.
    FactBundle::Arg fixed(Parameter p) {
        const auto [it, added] = at_.try_emplace(std::move(p), static_cast<std::uint32_t>(fixed_.size()));
        if (added)
            fixed_.push_back(it->first);
        return {it->second, true};
    }
    // The parameter that `a` stands for in a bundle whose parameters are `given`.
    const Parameter& read(const FactBundle::Arg& a, const std::vector<Parameter>& given) const {
        return a.fixed ? fixed_.at(a.at) : given.at(a.at);
    }

private:
    std::vector<Parameter> fixed_;
    std::unordered_map<Parameter, std::uint32_t, signatures::ParameterHash> at_;
};

struct QueryResult {
    // The query's variables met outside any negation, ordered by name.
    std::vector<Nom> noms;
    // The distinct solutions, in the order the solver first produced them.
    std::vector<State> states;
    // The memo tables the states reach.
    rules::Table table;
    // When the query is a call: the variable of each argument position, in position order (an argument
    // that is not a variable has none).
    std::vector<std::optional<Nom>> call_args;
    // The bundles that summarised facts stand for; only a result run for signatures has them.
    std::shared_ptr<FactBundles> fact_bundles;

    // Whether at least one state survives evaluation of its tables, comparisons and negations.
    std::expected<bool, bindings::ReificationError> holds() const;
    // The values `var` takes over all solutions; nothing stands for "any value".
    std::expected<std::optional<std::set<zarn_ast::ConcreteValue>>, bindings::ReificationError>
    values_for_var(const Nom& var) const;

    // Rewrites the result as if `fact` were known.
    void apply_fact(const zarn_ast::Fact& fact);
    // (signatures of the facts used, signatures of the queried predicate).
    std::expected<std::pair<SignatureList, SignatureList>, ZarnError>
    extract_signatures(std::string_view name) &&;
};

// "Noms:" each nom and ", ", "\n", "States:\n", each state and "\n", "\n", "Table: {table}\n".
std::string display(const QueryResult& r);

// Runs one query term against a compiled knowledge base. `results_limit` n fails the query once 2n
// distinct states are held; `memoized_table_states_limit` keeps larger memoised tables from being inlined.
// With `signatures_of`, the result is only good for `extract_signatures` of that predicate: memoised answers
// that agree on their parameters are folded together and their facts summarised
// (`optimizations::fold_answers_for_signatures`).
std::expected<QueryResult, ZarnError> run_query(const zarn_ast::Ast<zarn_ast::Expression>& term,
                                                const kb::KnowledgeBase& kb,
                                                std::optional<std::size_t> results_limit,
                                                std::optional<std::size_t> memoized_table_states_limit,
                                                std::optional<std::string_view> signatures_of = std::nullopt);

// Runs `terms` for signatures, the predicate of `terms[i]` being `names[i]`, as run_query does with
// `signatures_of`, but over one memo table: a table that several of them reach is evaluated and folded
// once. Each query spends its own `answers_budget`. `each` gets the result of every query once, the first
// query's last, before the next one is inlined, so that only one is held in full at a time. Should an
// evaluation fail, every query runs on its own as run_query does.
void run_queries_for_signatures(
    std::span<const zarn_ast::Ast<zarn_ast::Expression>> terms, std::span<const std::string_view> names,
    const kb::KnowledgeBase& kb, std::size_t answers_budget,
    const std::function<void(std::size_t, std::expected<QueryResult, ZarnError>)>& each);

// ---- Validation ----------------------------------------------------------------------------------------

struct Valid {
    QueryResult result;
};
struct Fatal {
    error::RuntimeError error;
};
struct Ignorable {
    QueryResult result;
    std::string message;
};
using ValidationOutcome = std::variant<Valid, Fatal, Ignorable>;

// Simplifies, inlines and orders the tables, then applies the plan limits and the recursion-shape checks;
// a failed limit or check hands the result back with its message.
ValidationOutcome validate_but_allow_errors_to_be_ignored(QueryResult result);
// The same, every failure an error (a failed check is InvalidQuery with the bare message).
std::expected<QueryResult, error::RuntimeError> validate(QueryResult result);

// Before plans are built: drops every table without a base case and every state that calls one.
void drop_tables_without_base_case(QueryResult& result);

} // namespace zarn_core::qe::query

#pragma once

// Policy tests: test blocks as the load registers them, their assertions, the verdicts of query
// assertions, the offline test run, and the search for facts that would make a failing test pass.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/diagnostic.hpp"
#include "zarn_core/error.hpp"

namespace zarn_core::kb {
class KnowledgeBase;
}
namespace zarn_core::zarn {
class Zarn;
}

namespace zarn_core::test_block {

using zarn_ast::Ast;
using zarn_ast::ConcreteValue;
using zarn_ast::Expression;
using zarn_ast::Fact;
using zarn_ast::SourceInfo;
using zarn_ast::Symbol;

// A call with exactly one typed variable, expected to hold for every value of the type or, with `iff`,
// for exactly the listed values.
struct QueryAssertion {
    // The call, and the variable tied to exactly its type: `f(a, x) and x matches! T`.
    Ast<Expression> query;
    SourceInfo source_info;
    // The values listed after `iff`, as written (duplicates kept); absent for the plain form.
    std::optional<Ast<std::vector<ConcreteValue>>> expected;
    std::string variable;
    std::string type_name;

    // Judges the values the query produced (absent: it holds for any value). Nothing on success, else the
    // failure message with a diff of expected and produced values.
    [[nodiscard]] std::optional<std::string>
    check(const std::optional<std::set<ConcreteValue>>& produced) const;
};

struct Assertion {
    // `assert f(...)` with ground arguments: the fact must hold.
    struct Assert {
        Ast<Fact> fact;
    };
    // `assert_not f(...)`: the fact must not hold.
    struct AssertNot {
        Ast<Fact> fact;
    };
    enum class Kind { Assert, AssertNot, Query };
    using Variant = std::variant<Assert, AssertNot, QueryAssertion>;
    Variant value;

    Kind kind() const { return static_cast<Kind>(value.index()); }

    // Rejects every form a test run cannot judge, with a message placed at the offending text.
    static std::expected<Assertion, ZarnError> try_from(const zarn_ast::rules::Assertion& parsed);
};

// The call, variable name and type name of a query assertion.
struct BuiltQuery {
    Ast<Expression> query;
    std::string variable;
    std::string type_name;
};
std::expected<BuiltQuery, ZarnError> build_query_assertion(const Ast<zarn_ast::RuleHead>& call);

// A test as registered: its name, its facts (inline setup facts first, then fixture facts) and the
// assertions that converted, in source order.
struct TestBlock {
    Ast<std::string> name;
    std::vector<Ast<Fact>> facts;
    std::vector<Assertion> assertions;
};
using LoadedTest = TestBlock;

// The outcome of one assertion of a test run.
struct AssertionOutcome {
    // A fact assertion that did not come out as asserted.
    struct Failed {};
    // A query assertion whose values differ from the expected ones.
    struct QueryFailed {
        std::optional<std::set<ConcreteValue>> values;
        std::string message;
    };
    // The assertion could not be judged.
    struct Error {
        std::string message;
    };
    struct Passed {};
    enum class Kind { Failed, QueryFailed, Error, Passed };
    using Variant = std::variant<Failed, QueryFailed, Error, Passed>;
    Variant value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool passed() const { return kind() == Kind::Passed; }
};

// One (assertion, outcome) pair per assertion, in the test's order.
using TestRun = std::vector<std::pair<Assertion, AssertionOutcome>>;

// Fixture name -> facts, in the order the fixtures were first defined (so that everything reported
// about fixtures comes out in one order). Names compare by text.
class Fixtures {
public:
    // Inserts or replaces; a replaced entry keeps its first name node. Returns false on replacement.
    bool insert(const Ast<Symbol>& name, std::vector<Ast<Fact>> facts);
    [[nodiscard]] const std::vector<Ast<Fact>>* find(Symbol name) const;
    [[nodiscard]] const std::vector<std::pair<Ast<Symbol>, std::vector<Ast<Fact>>>>& entries() const {
        return entries_;
    }

private:
    std::vector<std::pair<Ast<Symbol>, std::vector<Ast<Fact>>>> entries_;
    std::unordered_map<Symbol, std::size_t> index_;
};

// Builds and registers every test of the load (fixtures expanded, assertions converted) and returns
// what was found on the way: repeated names, missing, empty, repeated and unused fixtures, rejected
// assertions, and the facts of unused fixtures that the policy does not accept.
Diagnostics load_test_blocks(kb::KnowledgeBase& kb, const std::vector<zarn_ast::rules::TestBlock>& tests,
                             const Fixtures& fixtures);

// One TestBlock error for every fact that the policy does not use as written, in fact order.
Diagnostics collect_checked_fixture_facts(const std::vector<Ast<Fact>>& facts, const kb::KnowledgeBase& kb);

// Evaluates the assertions in order against a compiled copy that holds the test's facts as rules. An
// assertion that cannot be judged gets an Error outcome; the others still run.
TestRun run_test_block(const kb::KnowledgeBase& kb, std::vector<Assertion> assertions);

// ---- Fact suggestions ----

// A group of the test's setup facts and the facts that would still be missing for the query to hold
// with them.
struct Solution {
    std::set<Ast<Fact>> used;
    std::set<Fact> missing;

    friend bool operator==(const Solution&, const Solution&) = default;
    friend auto operator<=>(const Solution&, const Solution&) = default;
};

// The query's results limit, and the bounds of the search over setup facts: each setup fact that
// changes a result can double the candidate results, and applying one fact to a state can multiply its
// states, so without bounds a few dozen setup facts would never finish.
inline constexpr std::size_t kSuggestionResultsLimit = 1025;
inline constexpr std::size_t kMaxSuggestionCandidates = 1025;
inline constexpr std::size_t kMaxSuggestionStatesPerCandidate = 2 * kSuggestionResultsLimit;
inline constexpr std::size_t kMaxSuggestionStates = 32768;

// Queries `term` (against `kb` when given), applies the test's facts to the result in every combination
// that changes it, and completes each plan into the facts that are missing. Solutions come out ordered.
std::expected<std::set<Solution>, ZarnError> generate_solutions(const zarn::Zarn& zarn, Ast<Expression> term,
                                                                const std::vector<Ast<Fact>>& facts,
                                                                const kb::KnowledgeBase* kb = nullptr);

} // namespace zarn_core::test_block

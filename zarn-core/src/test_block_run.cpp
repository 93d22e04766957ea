// The offline test run: every assertion of one test evaluated against the test's private knowledge
// base, one outcome each.

#include <cstdio>
#include <cstdlib>

#include "plans_log.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/query.hpp"
#include "zarn_core/qe/reify.hpp"
#include "zarn_core/qe/table.hpp"
#include "zarn_core/test_block.hpp"

namespace zarn_core::test_block {

namespace {

using qe::query::QueryResult;

AssertionOutcome error_outcome(std::string message) {
    return AssertionOutcome{AssertionOutcome::Error{std::move(message)}};
}

// The strict road from a result to plans: validation, removal of tables without a base case, then
// reification.
std::expected<qe::reify::Reified, ZarnError> reify_result(QueryResult result) {
    auto valid = qe::query::validate(std::move(result));
    if (!valid) {
        return std::unexpected(ZarnError(std::move(valid.error())));
    }
    qe::query::drop_tables_without_base_case(*valid);
    return qe::reify::reify_tables(std::move(*valid));
}

AssertionOutcome run_fact_assertion(const kb::KnowledgeBase& kb, const Ast<Fact>& fact, bool negated) {
    const auto term = zarn_ast::into_ast(Expression::call(zarn_ast::facts::to_call(*fact)));
    auto result = qe::query::run_query(term, kb, std::nullopt, std::nullopt);
    if (!result) {
        return error_outcome(result.error().to_string());
    }
    auto valid = qe::query::validate(std::move(*result));
    if (!valid) {
        return error_outcome(valid.error().message());
    }
    auto holds = valid->holds();
    AssertionOutcome outcome = !holds              ? error_outcome(holds.error().message())
                               : *holds != negated ? AssertionOutcome{AssertionOutcome::Passed{}}
                                                   : AssertionOutcome{AssertionOutcome::Failed{}};
    if (log::enabled(log::Level::Debug, plans_log::kZarnTarget)) {
        log::debug(plans_log::kZarnTarget, "query_result={}", plans_log::field(qe::query::display(*valid)));
    }
    return outcome;
}

AssertionOutcome run_query_assertion(const kb::KnowledgeBase& kb, const QueryAssertion& assertion) {
    auto result = qe::query::run_query(assertion.query, kb, std::nullopt, std::nullopt);
    if (!result) {
        return error_outcome(result.error().to_string());
    }
    auto valid = qe::query::validate(std::move(*result));
    if (!valid) {
        return error_outcome(valid.error().message());
    }
    if (valid->noms.size() != 1) {
        std::fprintf(stderr, "internal error: Query assertions must have exactly one variable\n");
        std::abort();
    }
    auto values = valid->values_for_var(valid->noms.front());
    if (!values) {
        return error_outcome(values.error().message());
    }
    // Reification only checks that the result can be expressed as plans; the plans are not needed.
    if (auto plans = reify_result(std::move(*valid)); !plans) {
        return error_outcome(plans.error().to_string());
    }
    if (auto message = assertion.check(*values)) {
        return AssertionOutcome{AssertionOutcome::QueryFailed{std::move(*values), std::move(*message)}};
    }
    return AssertionOutcome{AssertionOutcome::Passed{}};
}

} // namespace

TestRun run_test_block(const kb::KnowledgeBase& kb, std::vector<Assertion> assertions) {
    // Every assertion queries the same knowledge base, so a recursive table closed for one assertion
    // serves the next ones.
    qe::query::ClosureReuse reuse;
    // The same holds for the tables the assertions' queries evaluate.
    qe::rules::EvaluationReuse evaluations;
    TestRun out;
    out.reserve(assertions.size());
    for (auto& assertion : assertions) {
        AssertionOutcome outcome = std::visit(
            [&](const auto& a) -> AssertionOutcome {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, Assertion::Assert>) {
                    return run_fact_assertion(kb, a.fact, false);
                } else if constexpr (std::is_same_v<T, Assertion::AssertNot>) {
                    return run_fact_assertion(kb, a.fact, true);
                } else {
                    return run_query_assertion(kb, a);
                }
            },
            assertion.value);
        out.emplace_back(std::move(assertion), std::move(outcome));
    }
    return out;
}

} // namespace zarn_core::test_block

// Policy tests as the client sees them: the service's answer to a test run (`PolicyTestResult`,
// `TestSummary`, declared with the other service results), its three outcomes and their plain-text
// report, and the setup-block edits proposed for a failed assertion.
#pragma once

#include "api/results.hpp"
#include "api/setup_fact_adjustment.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace zarn_core::zarn {
class Zarn;
}
namespace zarn_core::kb {
class KnowledgeBase;
}
namespace zarn_core::test_block {
struct Assertion;
struct TestBlock;
} // namespace zarn_core::test_block

namespace api::policy_tests {

// How a test run ended, as a view of the result it was made from (which must outlive it).
class TestOutcome {
public:
    enum class Kind {
        // The run itself failed: at least one error is not an assertion failure.
        ExecutionError,
        // The run completed and the service's verdict is failure.
        Failed,
        // The run completed and the service's verdict is success.
        Passed,
    };

    // Any error other than an assertion failure makes an execution error; otherwise the service's
    // verdict decides. The test summaries play no part.
    static TestOutcome from(const PolicyTestResult& result);

    Kind kind() const { return kind_; }
    const PolicyTestResult& result() const { return *result_; }

    // Appends the report to `out`. The report never ends with a line break.
    void write(std::string& out) const;
    std::string to_string() const;

private:
    TestOutcome(Kind kind, const PolicyTestResult& result) : kind_(kind), result_(&result) {}
    Kind kind_;
    const PolicyTestResult* result_;
};

// The report of the outcome made from `result`.
std::string test_report(const PolicyTestResult& result);

// The most deletion suggestions offered for one failing `assert_not`: every subset of the setup facts
// the solutions rely on is a candidate, so they are produced in preference order and cut off here.
inline constexpr std::size_t kMaxDeletionSuggestions = 1024;

// Setup-block edits that would make the failed `assertion` of `test` pass, most preferred first:
// facts to add for a failing `assert`, setup facts to delete for a failing `assert_not` (at most
// kMaxDeletionSuggestions of them), nothing for a query assertion. A failing solution search counts
// as one that found nothing. `kb` is the knowledge base the search runs on.
std::vector<Suggestion> get_test_suggestions(const zarn_core::zarn::Zarn& zarn,
                                             const zarn_core::test_block::TestBlock& test,
                                             const zarn_core::test_block::Assertion& assertion,
                                             const zarn_core::kb::KnowledgeBase& kb);

} // namespace api::policy_tests

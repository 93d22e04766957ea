// The engine operations that the facade calls but that belong to query evaluation and the test runner.
// Until those land, these keep the facade complete in shape: queries and assertions report that they
// cannot be evaluated.

#include "builders.hpp"

#include "zarn_core/engine_seams.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"

namespace zarn_core::qe::query {

std::expected<std::shared_ptr<const QueryResult>, ZarnError> query(const zarn_ast::Ast<zarn_ast::Call>&,
                                                                   const kb::KnowledgeBase&,
                                                                   std::optional<std::size_t>,
                                                                   std::optional<std::size_t>) {
    return std::unexpected(ZarnError(error::RuntimeError{
        error::RuntimeError::InvalidQuery{"Query evaluation is not available in this build"}}));
}

std::expected<std::pair<std::set<Signature>, std::set<Signature>>, ZarnError>
validate_and_render(const QueryResult&, std::string_view) {
    return std::unexpected(ZarnError(error::RuntimeError{
        error::RuntimeError::InvalidQuery{"Query evaluation is not available in this build"}}));
}

} // namespace zarn_core::qe::query

namespace zarn_core::test_block {

TestResult run_test_block(const zarn_ast::rules::Assertion&, const kb::KnowledgeBase&) {
    return TestResult{TestResult::Outcome::Error, "Test assertions cannot be evaluated in this build"};
}

} // namespace zarn_core::test_block

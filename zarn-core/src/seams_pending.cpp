// The test runner's evaluation of one assertion. Until it lands, every assertion reports that it cannot
// be evaluated, so test runs stay complete in shape.

#include "builders.hpp"

#include "zarn_core/engine_seams.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"

namespace zarn_core::test_block {

TestResult run_test_block(const zarn_ast::rules::Assertion&, const kb::KnowledgeBase&) {
    return TestResult{TestResult::Outcome::Error, "Test assertions cannot be evaluated in this build"};
}

} // namespace zarn_core::test_block

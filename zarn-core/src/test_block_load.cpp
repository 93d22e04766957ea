// Loading the test blocks of a policy: names, fixture references, assertion conversion, registration.

#include <unordered_set>

#include <fmt/format.h>

#include "builders.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"

namespace zarn_core::test_block {

namespace {
using error::ValidationError;
using warning::ValidationWarning;

error::Term name_text(const Ast<Symbol>& name) {
    return builders::text_at(name.source_info, name->text());
}
} // namespace

// Problems are collected in `out` and do not stop the load. A test with a repeated name, an
// unknown fixture or an assertion that fails to convert is still registered, holding the facts and
// assertions that did resolve.
Diagnostics load_test_blocks(kb::KnowledgeBase& kb, const std::vector<zarn_ast::rules::TestBlock>& tests,
                             const Fixtures& fixtures) {
    Diagnostics out;
    std::unordered_set<std::string> test_names;
    // Filled across all tests, so the unused-fixture loop at the end must run after the test loop
    // has finished.
    std::unordered_set<Symbol> used;

    for (const auto& [name, facts] : fixtures.entries()) {
        if (facts.empty()) {
            out.emplace_back(ValidationWarning{ValidationWarning::EmptyTestFixture{name_text(name)}});
        }
    }

    for (const auto& test : tests) {
        // The first test with a name passes and each later one is reported: three tests sharing a
        // name give two errors.
        if (!test_names.insert(*test.name).second) {
            out.emplace_back(
                ValidationError{ValidationError::TestBlock{test.name, "Test names must be unique"}});
        }

        TestBlock block{test.name, {}, {}};
        // Fixture references in the order first written; a repeated one adds its facts once.
        std::vector<Ast<Symbol>> refs;
        // Starts empty for each test, so two tests may refer to the same fixture without a
        // duplicate warning.
        std::unordered_set<Symbol> seen;
        for (const auto& item : test.setup) {
            if (const auto* fact = item.as_fact()) {
                // Inline facts are stored at once while fixture references wait in `refs`, so
                // inline facts come first in the block even when written after a fixture.
                block.facts.push_back(*fact);
                continue;
            }
            const auto& ref = *item.as_fixture();
            if (seen.insert(*ref).second) {
                refs.push_back(ref);
            } else {
                out.emplace_back(
                    ValidationWarning{ValidationWarning::DuplicateTestFixtureReference{name_text(ref)}});
            }
        }
        for (const auto& ref : refs) {
            const auto* facts = fixtures.find(*ref);
            // Repeats were dropped from `refs`, so an unknown fixture gives one error per test,
            // placed at its first reference there.
            if (facts == nullptr) {
                out.emplace_back(ValidationError{ValidationError::TestBlock{
                    name_text(ref), fmt::format("Fixture `{}` not found", ref->text())}});
                continue;
            }
            used.insert(*ref);
            block.facts.insert(block.facts.end(), facts->begin(), facts->end());
        }

        block.assertions.reserve(test.assertions.size());
        for (const auto& parsed : test.assertions) {
            auto converted = Assertion::try_from(parsed);
            if (converted) {
                block.assertions.push_back(std::move(*converted));
            } else {
                out.emplace_back(std::move(converted.error()));
            }
        }

        kb.register_test(Ast<TestBlock>(test.name.source_info, std::move(block)));
    }

    // The facts of a fixture no test uses are checked here; the others are checked with each test.
    for (const auto& [name, facts] : fixtures.entries()) {
        if (used.contains(*name)) {
            continue;
        }
        // An empty fixture that no test refers to gets this warning as well as the one for being
        // empty.
        out.emplace_back(ValidationWarning{ValidationWarning::UnusedTestFixture{name_text(name)}});
        for (auto& d : collect_checked_fixture_facts(facts, kb)) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

} // namespace zarn_core::test_block

#pragma once

// Test blocks as the load registers them, and the operations of the test machinery that loading and
// the facade call.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_core/diagnostic.hpp"

namespace zarn_core::kb {
class KnowledgeBase;
}

namespace zarn_core::test_block {

using zarn_ast::Ast;
using zarn_ast::Fact;
using zarn_ast::Symbol;

// A test as registered: its name, its facts (fixtures expanded) and its assertions, in source order.
struct LoadedTest {
    Ast<std::string> name;
    std::vector<Ast<Fact>> facts;
    std::vector<zarn_ast::rules::Assertion> assertions;
};

// The outcome of one assertion of a test run.
struct TestResult {
    enum class Outcome { Pass, Fail, Error };
    Outcome outcome = Outcome::Error;
    std::string message;
};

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

// Builds and registers every test of the load (fixtures expanded); reports missing and unused fixtures.
Diagnostics load_test_blocks(kb::KnowledgeBase& kb, const std::vector<zarn_ast::rules::TestBlock>& tests,
                             const Fixtures& fixtures);

// One TestBlock error for every fact that the policy does not use as written, in fact order.
Diagnostics collect_checked_fixture_facts(const std::vector<Ast<Fact>>& facts, const kb::KnowledgeBase& kb);

// Evaluates one assertion against a compiled copy that holds the test's facts as rules.
TestResult run_test_block(const zarn_ast::rules::Assertion& assertion, const kb::KnowledgeBase& kb);

} // namespace zarn_core::test_block

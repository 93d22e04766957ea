/*
 * Stores named lists of facts in insertion order, with a map from each name to its position, and
 * checks facts against a knowledge base. Insertion and lookup both go through that map, so stored
 * positions must stay valid and entries must not be reordered or erased without updating it.
 */
#include "zarn_core/test_block.hpp"
#include "builders.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::test_block {
namespace {
using error::ValidationError;
using warning::ValidationWarning;
} // namespace

bool Fixtures::insert(const Ast<Symbol>& name, std::vector<Ast<Fact>> facts) {
    auto [it, inserted] = index_.try_emplace(*name, entries_.size());
    if (inserted) {
        entries_.emplace_back(name, std::move(facts));
        return true;
    }
    // A repeated name keeps its original position and takes the new facts; the old list is
    // replaced, not merged.
    entries_[it->second].second = std::move(facts);
    return false;
}

const std::vector<Ast<Fact>>* Fixtures::find(Symbol name) const {
    auto it = index_.find(name);
    // The result points into entries_, so look it up again after an insert.
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Diagnostics collect_checked_fixture_facts(const std::vector<Ast<Fact>>& facts, const kb::KnowledgeBase& kb) {
    Diagnostics out;
    for (const auto& fact : facts) {
        if (auto msg = kb.check_fact(*fact)) {
            out.emplace_back(
                ValidationError{ValidationError::TestBlock{builders::text_of(fact), std::move(*msg)}});
        }
    }
    return out;
}

} // namespace zarn_core::test_block

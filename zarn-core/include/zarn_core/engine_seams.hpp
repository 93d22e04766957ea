#pragma once

// What loading needs of rule compilation and query evaluation. The compilation of one definition and
// the query entry belong to the engine; these declarations are where the load pipeline and the facade
// meet them.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/signatures.hpp"
#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/resource_block.hpp"

namespace zarn_core::kb {
class KnowledgeBase;
struct Rules;
} // namespace zarn_core::kb

namespace zarn_core::qe::compiler {

class CompileCache;

// What the compilation of one definition may read: the blocks, the rules, the ids already stored as
// static facts, the knowledge base and the static-fact store being built (shared).
struct CompileContext {
    const ResourceBlocks& resource_blocks;
    const kb::Rules& rules;
    const std::set<RuleId>& static_rule_ids;
    const kb::KnowledgeBase& kb;
    std::shared_ptr<const StaticFacts> static_facts;
    // Lookups shared by the compilation of every rule of one knowledge base; none outside that loop.
    CompileCache* cache = nullptr;
};

// The definition compiled for the engine.
CompiledRule compile_rule(const CompileContext& ctx, RuleId id, const zarn_ast::Rule& rule);

// Answers past which a definition is not evaluated at load time: it is compiled as a rule instead, and
// evaluated when queried, so one rule with a huge product of answers does not fill memory at load.
inline constexpr std::size_t kLoadTimeRowBudget = 20'000;

// The complete answers of a definition when they can be known at load time (stored as static facts),
// or nothing when it must be compiled as a rule (also when it has more than `kLoadTimeRowBudget`
// answers). Releases the context's reference to the store.
std::optional<std::set<FactRow>> compile_rule_definitions(CompileContext ctx, RuleId id,
                                                          const zarn_ast::Rule& rule);

} // namespace zarn_core::qe::compiler

namespace zarn_core::qe::query {

struct QueryResult;

std::expected<std::shared_ptr<const QueryResult>, ZarnError> query(const zarn_ast::Ast<zarn_ast::Call>& term,
                                                                   const kb::KnowledgeBase& kb,
                                                                   std::optional<std::size_t> first_limit,
                                                                   std::optional<std::size_t> second_limit);

} // namespace zarn_core::qe::query

#pragma once
// Where the solver step hands rule calls and negations to the tabled evaluator.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "zarn_ast/sources.hpp"
#include "zarn_core/qe/cache_key.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe::rules {

// The memo table of one query. The tabled evaluator derives its table from this class; the solver step
// reaches rule tables only through these two operations. Every copy of one QueryState shares the table.
class MemoTable {
public:
    virtual ~MemoTable() = default;

    // The answers of a call of `rule` with `args` on `state`.
    virtual Answers apply_rule(State state, Vals args, std::shared_ptr<const CompiledRule> rule,
                               QueryState qs, const zarn_ast::SourceInfo& source_info) = 0;

    // The negation of `goal` over the shared `vars`: the state to continue with (nothing when the
    // negation fails outright), or the recursion-limit error of the subquery.
    virtual std::expected<std::optional<State>, RecursionLimitExceeded>
    step_table_call(State state, const std::vector<Nom>& vars, const GoalPtr& goal, QueryState qs,
                    const zarn_ast::SourceInfo& source_info) = 0;
};

} // namespace zarn_core::qe::rules

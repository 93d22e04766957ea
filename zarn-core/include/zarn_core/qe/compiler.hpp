#pragma once
// Syntax terms to solver goals: the query walk, the rule walk and the walk of the load-time evaluation.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/engine_seams.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/qe/goal.hpp"

namespace zarn_core::qe::compiler {

// How deep a query expression may nest; every copied-in rule body counts as one level more.
inline constexpr std::size_t kQueryNestingLimit = 128;

// The variables of one compilation. A name always yields the same Nom within one table.
struct NameTable {
    std::map<std::string, Nom, std::less<>> interned;
    // The variables met at least once outside any `not`, ordered by name.
    std::set<Nom> positive;

    // The Nom of `name`, created on first sight; recorded as positive unless `in_negation`.
    Nom intern(std::string_view name, bool in_negation);
};

// One query compilation: the goal and the first error met (the goal is complete even then).
struct QueryCompilation {
    std::optional<ZarnError> error;
    GoalPtr goal;
};

// The value of a term; variables are interned in `names`.
Val value_to_val(NameTable& names, const zarn_ast::Value& value, bool in_negation);
// The value of a term without variables.
Val ground_value(const zarn_ast::Value& value);

// Compiles a query expression. Reads the thread's cancellation flag at every expression and refuses
// nesting from depth 128 on.
QueryCompilation term_to_goal_for_query(const CompileContext& ctx, std::size_t depth,
                                        const zarn_ast::Ast<zarn_ast::Expression>& term, NameTable& names,
                                        bool in_negation);

// Compiles a rule body for the solver. Never fails. `current_rule` is the rule whose body `term` is, when
// known (the compile cache keeps the shapes of each rule's calls).
GoalPtr term_to_goal_for_rule(const CompileContext& ctx, const zarn_ast::Ast<zarn_ast::Expression>& term,
                              NameTable& names, bool in_negation, RuleId current_rule = ~RuleId{0});

// Compiles a rule body for the load-time evaluation; `unsupported` is set when the body needs anything
// that load time cannot know (stored facts, comparisons, negations, calls of compiled rules); the goal is
// then `Fail` and the walk stops at the first such part.
struct RuleBodyCompilation {
    GoalPtr goal;
    bool unsupported = false;
};
RuleBodyCompilation term_to_goal_for_rule_body(const CompileContext& ctx, RuleId current_rule,
                                               const zarn_ast::Ast<zarn_ast::Expression>& term,
                                               NameTable& names, bool in_negation);

// True when every argument with a ground value has exactly the type name at its position.
bool args_match_types(const zarn_ast::Call& call, const std::vector<std::string>& types);

} // namespace zarn_core::qe::compiler

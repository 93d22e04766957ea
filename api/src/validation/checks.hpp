#pragma once

// The client's own checks of parsed policy lines: rules (negation, expression limit) and resource blocks
// (reserved names, shorthand rules).

#include <cstddef>
#include <optional>
#include <vector>

#include "api/validation.hpp"
#include "feature_flags/feature_flags.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_ast/visitor.hpp"

namespace api::validation {

// A call found directly under a `not`, with the place of that operand.
struct NegatedCall {
    zarn_ast::Call call;
    zarn_ast::SourceInfo source_info;
};

// The walk over one rule. Expressions count toward the limit, except `and`, `or` and `not`, which only
// combine others; an operand negated directly is not counted either.
class RuleValidationVisitor : public zarn_ast::Visitor<RuleValidationVisitor> {
public:
    explicit RuleValidationVisitor(const feature_flags::FlagDecisions& flags) : flags_(flags) {}

    std::vector<ValidationError> errors;
    std::vector<NegatedCall> negated_calls;
    std::size_t expression_count = 0;

    // Walks with an explicit stack: bodies nest arbitrarily deep.
    void visit_expression(const zarn_ast::Ast<zarn_ast::Expression>& expr);

private:
    const feature_flags::FlagDecisions& flags_;
    std::optional<bool> negation_checks_; // asked once, on the first `not`

    bool negation_checks();
    void check_negated(const zarn_ast::Ast<zarn_ast::Expression>& operand);
};

struct RuleCheckResult {
    std::vector<ValidationError> errors;
    std::vector<NegatedCall> negated_calls;
};

RuleCheckResult check_rule(const zarn_ast::Rule& rule, const feature_flags::FlagDecisions& flags);

// Appends the block's errors: reserved names, then its `extends` list, then its shorthand rules.
void check_resource_block(const zarn_ast::rules::ResourceBlock& block, std::vector<ValidationError>& errors);

} // namespace api::validation

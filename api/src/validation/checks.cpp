/*
 * Checks parsed policy rules and resource blocks and collects errors instead of stopping at the
 * first. For a rule, a visitor walks the body, counts its terms and looks at what each negation
 * applies to; the result carries both the errors and the negated calls, which are set aside for
 * the caller. For a resource block, reserved names and the shape of shorthand rules are checked,
 * with errors added to the caller's list.
 */
#include "validation/checks.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_core/error.hpp"

namespace api::validation {

namespace {

using zarn_ast::Ast;
using zarn_ast::Expression;
using zarn_ast::Value;
using zarn_ast::formatting::display;

constexpr std::array<std::string_view, 5> kReservedNames = {"Actor", "Resource", "String", "Integer",
                                                            "Boolean"};

bool is_reserved(std::string_view name) {
    return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

ValidationError invalid_syntax(std::string message, const zarn_ast::SourceInfo& at, std::string text) {
    return ValidationError::InvalidSyntax{std::move(message), zarn_core::error::Term(at, std::move(text))};
}

bool valid_shorthand_head(const Value& head) {
    return head.kind() == Value::Kind::String || head.kind() == Value::Kind::Variable;
}

// Looks at the top node only. `and` and `or` pass whatever they combine, and a call passes unless
// it is `on` without exactly two arguments or `expand` without exactly one.
bool valid_shorthand_body(const Expression& body) {
    switch (body.kind()) {
    case Expression::Kind::And:
    case Expression::Kind::Or:
        return true;
    case Expression::Kind::Call: {
        const auto& call = *body.as_call();
        if (call.name == std::string_view("on"))
            return call.args.size() == 2;
        if (call.name == std::string_view("expand"))
            return call.args.size() == 1;
        return true;
    }
    default:
        return false;
    }
}

// The policy text of a node for an error. Nested negations yield one error per level, and printing each
// level whole would cost the square of the depth, so a large node keeps only its top operator.
std::string node_text(const Ast<Expression>& node) {
    constexpr std::size_t kWholeUpTo = 64;
    // Counts nodes, but stops at 65 so that a huge tree costs no more than a small one. Only
    // negations, `and` and `or` are entered; anything else counts as one node. 63 nested negations
    // over a call make 64 nodes and print whole, while one more level prints as `not …`.
    std::vector<const Expression*> pending{&*node};
    std::size_t seen = 0;
    while (!pending.empty() && seen <= kWholeUpTo) {
        const Expression* e = pending.back();
        pending.pop_back();
        ++seen;
        if (const auto* n = std::get_if<Expression::Not>(&e->value)) {
            pending.push_back(&*n->operand);
        } else if (const auto* a = std::get_if<Expression::And>(&e->value)) {
            pending.push_back(&*a->left);
            pending.push_back(&*a->right);
        } else if (const auto* o = std::get_if<Expression::Or>(&e->value)) {
            pending.push_back(&*o->left);
            pending.push_back(&*o->right);
        }
    }
    if (seen <= kWholeUpTo)
        return display(*node);
    switch (node->kind()) {
    case Expression::Kind::Not:
        return "not …";
    case Expression::Kind::And:
        return "… and …";
    case Expression::Kind::Or:
        return "… or …";
    // Other kinds count as a single node and have returned above; this completes the switch.
    default:
        return display(*node);
    }
}

} // namespace

// The flag is asked for at the first negation and the answer kept, so a rule without negation
// never asks and one with several gets the same answer throughout. The checks run while the
// feature is switched off.
bool RuleValidationVisitor::negation_checks() {
    if (!negation_checks_)
        negation_checks_ = !flags_.enabled(feature_flags::FeatureFlag::Negation);
    return *negation_checks_;
}

// A negated call is not an error here; it is recorded with its source position. Negating anything
// else is an error at once, placed at the operand.
void RuleValidationVisitor::check_negated(const Ast<Expression>& operand) {
    if (const auto* call = operand->as_call()) {
        negated_calls.push_back(NegatedCall{*call, operand.source_info});
    } else {
        errors.push_back(
            invalid_syntax(std::string(kNegationMessage), operand.source_info, node_text(operand)));
    }
}

// Walks with its own stack, so deep nesting does not use up the call stack. With the checks on, `a
// and not (b or c)` counts three terms and gives one error, for the negated `or`.
void RuleValidationVisitor::visit_expression(const Ast<Expression>& root) {
    // Nodes still to visit, the next one last, so that errors come out in walk order.
    std::vector<const Ast<Expression>*> pending{&root};
    auto push_pair = [&](const Ast<Expression>& left, const Ast<Expression>& right) {
        // The right side goes in first, so the left side is taken out first.
        pending.push_back(&right);
        pending.push_back(&left);
    };
    while (!pending.empty()) {
        const Ast<Expression>& expr = *pending.back();
        pending.pop_back();
        switch (expr->kind()) {
        case Expression::Kind::Or: {
            const auto& o = std::get<Expression::Or>(expr->value);
            push_pair(o.left, o.right);
            break;
        }
        case Expression::Kind::And: {
            const auto& a = std::get<Expression::And>(expr->value);
            push_pair(a.left, a.right);
            break;
        }
        case Expression::Kind::Not: {
            const auto& operand = std::get<Expression::Not>(expr->value).operand;
            // Runs before the operand's parts are queued, so the error for an outer negation comes
            // before those found inside it.
            if (negation_checks())
                check_negated(operand);
            // The operand itself is not visited (a negated call is not counted); what it combines is.
            switch (operand->kind()) {
            case Expression::Kind::Or: {
                const auto& o = std::get<Expression::Or>(operand->value);
                push_pair(o.left, o.right);
                break;
            }
            case Expression::Kind::And: {
                const auto& a = std::get<Expression::And>(operand->value);
                push_pair(a.left, a.right);
                break;
            }
            case Expression::Kind::Not:
                // Steps over both negations: in `not not f()`, the call is then visited like any
                // plain term, so it is counted and not recorded as negated.
                pending.push_back(&std::get<Expression::Not>(operand->value).operand);
                break;
            default:
                break;
            }
            break;
        }
        default:
            // Terms below are not checked, so there is nothing further to walk.
            ++expression_count;
            break;
        }
    }
}

RuleCheckResult check_rule(const zarn_ast::Rule& rule, const feature_flags::FlagDecisions& flags) {
    RuleValidationVisitor visitor(flags);
    // Parameters carry no check; the body is walked.
    visitor.visit_expression(rule.body);
    // A body with exactly `kExpressionLimit` counted terms still passes. This error follows any
    // that the walk found.
    if (visitor.expression_count > kExpressionLimit) {
        visitor.errors.emplace_back(ValidationError::LoadError{
            zarn_core::ZarnError(zarn_core::error::ValidationError::ExpressionLimit{kExpressionLimit})});
    }
    return RuleCheckResult{std::move(visitor.errors), std::move(visitor.negated_calls)};
}

// Appends to `errors` without clearing it: first the block's name, then the extended types, then
// the shorthand rules, each group in source order.
void check_resource_block(const zarn_ast::rules::ResourceBlock& block, std::vector<ValidationError>& errors) {
    if (is_reserved(block.name->view())) {
        errors.push_back(invalid_syntax(fmt::format("`{}` is a reserved resource name", block.name->view()),
                                        block.name.source_info, block.name->text()));
    }
    for (const auto& parent : block.extends) {
        if (is_reserved(parent->view())) {
            errors.push_back(invalid_syntax(
                fmt::format("`{}` is a builtin type and cannot currently be extended", parent->view()),
                parent.source_info, parent->text()));
        }
    }
    for (const auto& item : block.items) {
        // Other kinds of item, such as declarations, are passed over.
        const auto* shorthand = std::get_if<zarn_ast::rules::ShorthandRule>(&item.value);
        if (shorthand == nullptr)
            continue;
        if (!valid_shorthand_head(*shorthand->head)) {
            std::string text = display(*shorthand->head);
            errors.push_back(invalid_syntax(fmt::format("`{}` is not a valid shorthand rule head", text),
                                            shorthand->head.source_info, text));
        }
        // Checked even if the head was refused, so one rule can give two errors.
        if (!valid_shorthand_body(*shorthand->body)) {
            std::string text = display(*shorthand->body);
            errors.push_back(invalid_syntax(fmt::format("`{}` is not a valid shorthand rule body", text),
                                            shorthand->body.source_info, text));
        }
    }
}

} // namespace api::validation

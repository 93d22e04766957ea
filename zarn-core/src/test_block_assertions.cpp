// Test assertions: conversion of the parsed forms, and the verdict of a query assertion on the values
// its query produced.

#include <fmt/format.h>

#include "builders.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/test_block.hpp"

namespace zarn_core::test_block {

namespace {

using error::ValidationError;
using zarn_ast::Parameter;
using zarn_ast::RuleHead;
using zarn_ast::Value;
using zarn_ast::formatting::display;

// Returns the bare unexpected wrapper, which converts to the std::expected of either caller
// although their value types differ.
std::unexpected<ZarnError> reject(error::Term term, std::string msg) {
    return std::unexpected(
        ZarnError(ValidationError{ValidationError::TestBlock{std::move(term), std::move(msg)}}));
}

// The type a listed value must match: a typed id's class, or the built-in type of the value.
std::string type_name_of(const ConcreteValue& v) {
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return "Boolean";
    case ConcreteValue::Kind::Literal:
        return v.as_literal()->tag.text();
    case ConcreteValue::Kind::Number:
        return "Integer";
    case ConcreteValue::Kind::String:
        return "String";
    }
    return {};
}

bool is_reserved_type(std::string_view name) {
    return name == "Actor" || name == "Resource" || name == "Global";
}

// Elements appear in the container's own order: as written for a listed vector, sorted for a
// produced set.
template <class Values> std::string joined(const Values& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) {
            out += ", ";
        }
        out += display(v);
    }
    return out;
}

} // namespace

// Turns a head with one typed variable into a conjunction. For example, p(x: User, 1) becomes p(x,
// 1) and x matches User, returned with the names "x" and "User" for later checks and messages.
std::expected<BuiltQuery, ZarnError> build_query_assertion(const Ast<RuleHead>& call) {
    const auto& params = call->params;
    std::size_t variables = 0;
    const Parameter* var_param = nullptr;
    // Counts occurrences, not distinct names, so p(x: User, x: User) counts two and is rejected.
    // var_param holds the last one found and is non-null once the count is known to be exactly
    // one.
    for (const auto& p : params) {
        if (p.term->is_variable()) {
            ++variables;
            var_param = &p;
        }
    }
    if (variables != 1) {
        return reject(
            builders::text_of(call),
            fmt::format("Query assertions require exactly one variable, but this assertion has {} variables",
                        variables));
    }
    if (!var_param->specializer) {
        return reject(builders::text_of(var_param->term),
                      "Missing type constraint on query assertion variable");
    }
    const std::string type_name = (*var_param->specializer)->text();
    if (is_reserved_type(type_name)) {
        return reject(
            builders::text_of(var_param->term),
            fmt::format("`{}` is a reserved resource name and cannot be used as a type constraint here "
                        "(hint: use a concrete type instead)",
                        type_name));
    }
    // The variable is skipped by address, which works because params refers to the call's own
    // vector. Every other argument must convert to a concrete value.
    for (const auto& p : params) {
        if (&p == var_param) {
            continue;
        }
        if (!ConcreteValue::try_from(*p.term)) {
            return reject(builders::text_of(p.term), "Not supported in test blocks");
        }
    }

    const std::string variable = var_param->term->as_variable()->text();
    // Only the terms are copied into the call. The variable's type is carried by the matches
    // expression instead.
    zarn_ast::Call c{call->name, {}};
    c.args.reserve(params.size());
    for (const auto& p : params) {
        c.args.push_back(p.term);
    }
    auto call_expr = zarn_ast::into_ast(Expression::call(std::move(c)));
    auto matches = zarn_ast::into_ast(Expression{Expression::MatchesBang{
        zarn_ast::into_ast(Symbol(variable)), zarn_ast::into_ast(Symbol(type_name))}});
    auto query = zarn_ast::into_ast(Expression::and_(std::move(call_expr), std::move(matches)));
    return BuiltQuery{std::move(query), variable, type_name};
}

// Tries the plain fact reading first and falls back to a query only for a positive assertion. The
// iff form always becomes a query, with its list as the expected values.
std::expected<Assertion, ZarnError> Assertion::try_from(const zarn_ast::rules::Assertion& parsed) {
    if (const auto* a = std::get_if<zarn_ast::rules::Assert>(&parsed.value)) {
        auto fact = Fact::try_from(*a->head);
        if (fact) {
            return Assertion{Assert{Ast<Fact>(a->head.source_info, std::move(*fact))}};
        }
        // The term that stopped the fact conversion decides the outcome: a variable, as in p(x:
        // User), leads to a query, while another unsupported term is reported here.
        if (!fact.error().term->is_variable()) {
            return reject(builders::text_of(fact.error().term), "Not supported in test blocks");
        }
        auto built = build_query_assertion(a->head);
        if (!built) {
            return std::unexpected(std::move(built.error()));
        }
        SourceInfo where = a->head.source_info.is_parser() ? a->head.source_info : SourceInfo::test();
        // An empty expected list object (nullopt) means the assertion must hold for every value of
        // the type. That differs from a present list with no elements, which means it must never
        // hold.
        return Assertion{QueryAssertion{std::move(built->query), std::move(where), std::nullopt,
                                        std::move(built->variable), std::move(built->type_name)}};
    }
    // A negative assertion has no query fallback, so a variable is an error here.
    if (const auto* a = std::get_if<zarn_ast::rules::AssertNot>(&parsed.value)) {
        auto fact = Fact::try_from(*a->head);
        if (!fact) {
            return reject(builders::text_of(fact.error().term),
                          "Variables and @current_unix_time are not supported in `assert_not`");
        }
        return Assertion{AssertNot{Ast<Fact>(a->head.source_info, std::move(*fact))}};
    }

    // The two branches above have returned for the other forms, so std::get finds its alternative.
    const auto& iff = std::get<zarn_ast::rules::AssertIff>(parsed.value);
    auto built = build_query_assertion(iff.head);
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    const auto* in = std::get_if<Expression::In>(&iff.body->value);
    if (in == nullptr) {
        return reject(builders::text_of(iff.body),
                      fmt::format("Only `{} in [...]` expressions are supported here", built->variable));
    }
    const auto* left = in->item->as_variable();
    if (left == nullptr) {
        return reject(builders::text_of(in->item), "Only variables are supported here");
    }
    // The list must constrain the same variable as the head: p(x: User) iff y in [...] is
    // rejected.
    if (left->text() != built->variable) {
        return reject(builders::text_of(in->item),
                      fmt::format("Expected this expression to refer to `{}`, found `{}` instead",
                                  built->variable, display(*in->item)));
    }
    std::vector<ConcreteValue> values;
    values.reserve(in->list->size());
    // With x: Integer, the list [1, "a"] passes 1 and is rejected at "a", whose type is String. An
    // empty list passes, and duplicates are kept as written.
    for (const auto& v : *in->list) {
        const std::string t = type_name_of(*v);
        if (t != built->type_name) {
            return reject(builders::text_of(v),
                          fmt::format("Expected an assertion over `{}` literals, but found `{}` literal",
                                      built->type_name, t));
        }
        values.push_back(*v);
    }
    return Assertion{QueryAssertion{std::move(built->query), iff.source_info,
                                    Ast<std::vector<ConcreteValue>>(iff.body.source_info, std::move(values)),
                                    std::move(built->variable), std::move(built->type_name)}};
}

// Returns nullopt on success and a failure message otherwise. A produced value of nullopt means
// the query held without restricting the variable, whereas an empty set means it never held.
std::optional<std::string>
QueryAssertion::check(const std::optional<std::set<ConcreteValue>>& produced) const {
    if (!expected) {
        if (!produced) {
            return std::nullopt;
        }
        if (produced->empty()) {
            return fmt::format("Expected the assertion to hold for any {} value of `{}`, but it never holds "
                               "for any value of `{}`",
                               type_name, variable, variable);
        }
        return fmt::format(
            "Expected the assertion to hold for any {} value of `{}`, but it holds only when `{}` is in [{}]",
            type_name, variable, variable, joined(*produced));
    }
    const auto& listed = **expected;
    // An unrestricted result fails against any list, even a long one, since a list names only
    // particular values.
    if (!produced) {
        if (listed.empty()) {
            return fmt::format("Expected the assertion never to hold, but it holds for any {} value of `{}`",
                               type_name, variable);
        }
        return fmt::format(
            "Expected the assertion to hold if and only if `{}` is in [{}], but it holds when `{}` is any {}",
            variable, joined(listed), variable, type_name);
    }
    // Comparing as sets ignores order and duplicates, so a listed [2, 1, 2] equals a produced {1,
    // 2}.
    const std::set<ConcreteValue> wanted(listed.begin(), listed.end());
    if (wanted == *produced) {
        return std::nullopt;
    }

    // Runs of listed values that were all produced are shortened to their ends; missing values are "- "
    // lines; values nobody listed follow as "+ " lines.
    std::vector<std::string> lines;
    // Walks the list in written order. With listed [1, 2, 3, 4, 5, 9] and produced {1, 2, 3, 4, 5,
    // 7}, the lines are 1, ..., 5, then "- 9", and finally "+ 7" from the second loop.
    std::size_t i = 0;
    while (i < listed.size()) {
        const bool missing = !produced->contains(listed[i]);
        std::size_t end = i;
        // Extends the run while the values share the same missing state. The element at i matches
        // itself, so end passes i and the outer loop advances.
        while (end < listed.size() && !produced->contains(listed[end]) == missing) {
            ++end;
        }
        // Missing values are never shortened, because they are the ones the reader needs to see.
        if (missing) {
            for (std::size_t k = i; k < end; ++k) {
                lines.push_back("- " + display(listed[k]));
            }
        } else if (end - i <= 3) {
            for (std::size_t k = i; k < end; ++k) {
                lines.push_back("  " + display(listed[k]));
            }
        } else {
            // Runs of four or more shrink to three lines; a run of three would gain nothing from
            // it.
            lines.push_back("  " + display(listed[i]));
            lines.emplace_back("  ...");
            lines.push_back("  " + display(listed[end - 1]));
        }
        i = end;
    }
    // Extra values come out in the set's sorted order, as they have no place in the written list.
    for (const auto& v : *produced) {
        if (!wanted.contains(v)) {
            lines.push_back("+ " + display(v));
        }
    }
    // The sets differ here, so at least one "- " or "+ " line exists. Each line starts with a
    // two-character prefix, so an empty diff marks only the first pass.
    std::string diff;
    for (const auto& line : lines) {
        if (!diff.empty()) {
            diff += ",\n";
        }
        diff += line;
    }
    return fmt::format("Got unexpected values for `{}`. Diff: [\n{}\n]", variable, diff);
}

} // namespace zarn_core::test_block

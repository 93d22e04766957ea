/*
 * Turns errors and warnings into message text, kind names, source positions and suggested edits.
 * Each kind is a variant that the functions visit, so the alternative held decides the wording and
 * whether a position or a suggestion exists. ZarnError and ZarnWarning join message and context in
 * to_string, and Diagnostic forwards each question to the error or warning it holds. The kind_name
 * functions look names up by variant index, which ties the order of their arrays to the order of
 * the alternatives.
 */
#include "zarn_core/error.hpp"
#include "base/overloaded.hpp"
#include "builders.hpp"

#include <fmt/format.h>

#include "zarn_core/diagnostic.hpp"
#include "zarn_core/warning.hpp"

namespace zarn_core::bindings {

std::string ReificationError::message() const {
    // There is no catch-all overload, so a new alternative in kind does not compile until it has a
    // text here.
    struct Visitor {
        std::string operator()(const InvalidState&) const {
            return " Unexpected internal state -- this is a bug";
        }
        std::string operator()(const UnboundVariable& e) const {
            return fmt::format(" Unbound variable: {}", e.name);
        }
        std::string operator()(const UnboundNegatedVariable& e) const {
            return fmt::format(
                " Any variable that is used in a negated expression must also be used in a (not "
                "negated) fact, but `{}` does not appear in any facts.",
                e.name);
        }
        std::string operator()(const InvalidComparison& e) const {
            return fmt::format("Invalid comparison {}", e.text);
        }
        std::string operator()(const MutuallyRecursive& e) const {
            return fmt::format("Mutually recursive rules {}", e.rules);
        }
        std::string operator()(const UnifiedOutputVariables& e) const {
            return fmt::format(
                " Evaluating the query requires handling the constraint: {} = {} which is not possible",
                e.left, e.right);
        }
    };
    return std::visit(Visitor{}, kind);
}

} // namespace zarn_core::bindings

namespace zarn_core::error {
namespace {

using base::overloaded;

// Joins the texts of the terms, as in "A, B, A" for a cycle; an empty list gives an empty string.
std::string join_terms(const std::vector<Term>& terms) {
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += *terms[i];
    }
    return out;
}

} // namespace

// Yields the span of a parse error, or nothing if the error has no source. A token foo at offset
// 10 spans 10 to 13, while a kind without text gives 10 to 10. The lambdas for those kinds state
// std::size_t because a plain 0 would be an int and std::visit needs one return type. A new kind
// without a token member needs its own lambda.
std::optional<Context> parse_error_context(const ParseError& e) {
    using K = zarn_ast::error::ParseErrorKind;
    const std::size_t loc = e.kind.loc();
    // Kinds that carry the offending text span it; the others point at a single offset.
    const std::size_t len = std::visit(overloaded{
                                           [](const K::InvalidTokenCharacter&) -> std::size_t { return 0; },
                                           [](const K::InvalidToken&) -> std::size_t { return 0; },
                                           [](const K::UnrecognizedEOF&) -> std::size_t { return 0; },
                                           [](const K::IncompatibleSpecializer&) -> std::size_t { return 0; },
                                           [](const K::DuplicateKey& k) { return k.key.size(); },
                                           [](const auto& k) { return k.token.size(); },
                                       },
                                       e.kind.value);
    if (!e.source) {
        return std::nullopt;
    }
    return Context{e.source, loc, loc + len};
}

// The term carries both halves of the edit: its source position tells what to replace and its text
// what to put there. The title is for display.
Suggestion Suggestion::replace(std::string title, const SourceInfo& at, std::string text) {
    return Suggestion{std::move(title), Term(at, std::move(text))};
}

std::string_view RuntimeError::kind_name() const {
    // Indexed by the position of the alternative in the variant. The order must match the
    // declaration, and a new alternative needs its name at the same place, or the lookup gives a
    // wrong name or reads past the end.
    static constexpr std::string_view names[] = {"MultipleLoadError", "ReificationError", "InvalidQuery",
                                                 "TooManyResults", "Cancelled"};
    return names[kind.index()];
}

// Reification and invalid query errors bring their own text, which is passed on unchanged. The
// fixed texts declare std::string as return type since all visitors must return the same type and
// a literal alone would be a const char*.
std::string RuntimeError::message() const {
    return std::visit(
        overloaded{
            [](const MultipleLoadError&) -> std::string {
                return "Cannot load additional Zarn code -- all Zarn code must be loaded at the same "
                       "time.";
            },
            [](const ReificationError& e) { return e.error.message(); },
            [](const InvalidQuery& e) { return e.msg; },
            [](const TooManyResults& e) {
                return fmt::format("Exceeded results limit: {} >= {}", e.results, e.limit);
            },
            [](const Cancelled&) -> std::string { return "Query was cancelled"; },
        },
        kind);
}

std::string_view ValidationError::kind_name() const {
    // The same rule as in RuntimeError::kind_name: entry n names alternative n.
    static constexpr std::string_view names[] = {"ResourceBlock",
                                                 "TestBlock",
                                                 "SingletonVariable",
                                                 "CyclicExtends",
                                                 "ExtendsDepthLimitExceeded",
                                                 "NonFactNegation",
                                                 "VariableUsedNegativelyButNotPositively",
                                                 "InvalidDeclareStatement",
                                                 "ExpressionLimit"};
    return names[kind.index()];
}

std::string ValidationError::message() const {
    return std::visit(
        overloaded{
            [](const ResourceBlock& e) { return e.msg; },
            [](const TestBlock& e) { return e.msg; },
            [](const SingletonVariable& e) {
                // With a suggestion y for the term x the text asks whether y was meant. Without
                // one it proposes _x or _, and {0} puts the same name in both places.
                if (e.suggestion) {
                    return fmt::format("Singleton variable {} is unused or undefined; did you mean {}?",
                                       *e.term, *e.suggestion);
                }
                return fmt::format("Singleton variable {0} is unused or undefined; try renaming to _{0} or _",
                                   *e.term);
            },
            [](const CyclicExtends& e) {
                return fmt::format("Cyclic extends in resources {}", join_terms(e.cycle));
            },
            [](const ExtendsDepthLimitExceeded& e) {
                // The 10 is a literal of this text and is not read from the error value.
                return fmt::format("Extends chain exceeds limit of {} in resources {}", 10,
                                   join_terms(e.path));
            },
            [](const NonFactNegation& e) {
                return fmt::format("Negation is only supported on facts, but {} could refer to a rule.",
                                   *e.term);
            },
            [](const VariableUsedNegativelyButNotPositively& e) {
                return fmt::format(
                    "Any variable that is used in a negated fact must also be used in a (not negated) "
                    "fact, but {} only appears in a negated fact.",
                    *e.term);
            },
            [](const InvalidDeclareStatement& e) { return fmt::format("{}: {}", e.msg, *e.term); },
            [](const ExpressionLimit& e) {
                return fmt::format("Exceeded limit of {} expressions when compiling rules", e.limit);
            },
        },
        kind);
}

// Picks the one term that stands for the error. The last lambda reads e.term, so a new kind must
// have that member or get its own lambda.
std::optional<Context> ValidationError::get_context() const {
    return std::visit(overloaded{
                          [](const CyclicExtends& e) -> std::optional<Context> {
                              // A cycle is reported at its first term. The test for empty is
                              // needed because front() on an empty vector is undefined.
                              return e.cycle.empty() ? std::nullopt : e.cycle.front().context();
                          },
                          [](const ExtendsDepthLimitExceeded& e) -> std::optional<Context> {
                              // Like the cycle, the chain is reported at its first resource, and
                              // an empty path gives no position.
                              return e.path.empty() ? std::nullopt : e.path.front().context();
                          },
                          [](const ExpressionLimit&) -> std::optional<Context> { return std::nullopt; },
                          [](const auto& e) -> std::optional<Context> { return e.term.context(); },
                      },
                      kind);
}

// Two kinds can offer an edit: a resource block error hands out the suggestion stored in it, and a
// singleton variable gets one built here. The other kinds give none.
std::optional<Suggestion> ValidationError::suggestion() const {
    if (const auto* rb = std::get_if<ResourceBlock>(&kind)) {
        return rb->suggestion;
    }
    if (const auto* s = std::get_if<SingletonVariable>(&kind)) {
        // The edit covers the variable itself. With suggestion y the variable x is replaced by y;
        // without one it becomes the wildcard _, although the message also mentions _x.
        if (s->suggestion) {
            return Suggestion::replace(fmt::format("Replace with {}", *s->suggestion), s->term.source_info,
                                       *s->suggestion);
        }
        return Suggestion::replace("Replace with wildcard", s->term.source_info, "_");
    }
    return std::nullopt;
}

// Works on the bare variant, so the text can be had without a ZarnError around it. The text has no
// position in it.
std::string message_of(const ErrorKind& kind) {
    return std::visit(overloaded{
                          [](const ParseError& e) { return e.message(); },
                          [](const auto& e) { return e.message(); },
                      },
                      kind);
}

// Joins the outer and inner kind, as in ValidationError::SingletonVariable. Each outer kind is
// listed without a catch-all, so a new one fails to compile until it is named here.
std::string ZarnError::kind() const {
    return std::visit(
        overloaded{
            [](const ParseError& e) { return fmt::format("ParseError::{}", e.kind.name()); },
            [](const RuntimeError& e) { return fmt::format("RuntimeError::{}", e.kind_name()); },
            [](const ValidationError& e) { return fmt::format("ValidationError::{}", e.kind_name()); },
            [](const QueryError& e) { return fmt::format("QueryError::{}", e.kind_name()); },
        },
        error_);
}

// Parse and validation errors can have a position. Other kinds fall into the generic lambda and
// give none, so a new kind that has a position needs its own lambda, and the compiler will not ask
// for it.
std::optional<Context> ZarnError::get_context() const {
    return std::visit(overloaded{
                          [](const ParseError& e) { return parse_error_context(e); },
                          [](const ValidationError& e) { return e.get_context(); },
                          [](const auto&) -> std::optional<Context> { return std::nullopt; },
                      },
                      error_);
}

// Only validation errors can carry a suggestion; for the others the pointer is null and the result
// is empty.
std::optional<Suggestion> ZarnError::suggestion() const {
    if (const auto* v = validation()) {
        return v->suggestion();
    }
    return std::nullopt;
}

std::string ZarnError::message() const {
    return message_of(error_);
}

// The context follows the message after one blank. Without a context the result equals message(),
// with no trailing blank.
std::string ZarnError::to_string() const {
    std::string out = message();
    if (auto ctx = get_context()) {
        out += ' ';
        out += ctx->to_string();
    }
    return out;
}

} // namespace zarn_core::error

namespace zarn_core::warning {
namespace {
using base::overloaded;
} // namespace

std::string_view ValidationWarning::kind_name() const {
    // The order must follow the alternatives of the warning variant, since the index of the held
    // one selects the name.
    static constexpr std::string_view names[] = {"UndeclaredType", "UntypedVariable",
                                                 "DuplicateTestFixtureReference", "UnusedTestFixture",
                                                 "EmptyTestFixture"};
    return names[kind.index()];
}

// Returns a reference into this warning, valid only while the warning lives and keeps its kind.
// The lambdas spell out const Term& because plain deduction would return a copy, and the function
// would then hand out a reference to a destroyed temporary.
const Term& ValidationWarning::term() const {
    return std::visit(overloaded{
                          [](const UntypedVariable& w) -> const Term& { return w.variable; },
                          [](const auto& w) -> const Term& { return w.term; },
                      },
                      kind);
}

std::string ValidationWarning::message() const {
    return std::visit(
        overloaded{
            [](const UndeclaredType& w) {
                if (w.suggestion) {
                    return fmt::format("Undeclared type {}, did you mean {}?", *w.term, *w.suggestion);
                }
                // Doubled braces print as single ones, so an undeclared Foo yields the ready
                // declaration `resource Foo {}`.
                return fmt::format("Undeclared type {0}, did you mean to declare it? `resource {0} {{}}`",
                                   *w.term);
            },
            [](const UntypedVariable& w) {
                return fmt::format("No type found for `{}`. Try adding a type annotation.", *w.variable);
            },
            [](const DuplicateTestFixtureReference& w) {
                return fmt::format("Multiple references to idempotent fixture `{}` in this setup block.",
                                   *w.term);
            },
            [](const UnusedTestFixture& w) { return fmt::format("Fixture `{}` is unused.", *w.term); },
            [](const EmptyTestFixture& w) { return fmt::format("Fixture `{}` is empty.", *w.term); },
        },
        kind);
}

// An undeclared type with a close name gets a replacement at its own place. Without one there is
// no edit, even though the message proposes a declaration. An untyped variable hands out the
// suggestion stored in it.
std::optional<Suggestion> ValidationWarning::suggestion() const {
    if (const auto* u = std::get_if<UndeclaredType>(&kind)) {
        if (u->suggestion) {
            return Suggestion::replace(fmt::format("Replace with {}", *u->suggestion), u->term.source_info,
                                       *u->suggestion);
        }
        return std::nullopt;
    }
    if (const auto* u = std::get_if<UntypedVariable>(&kind)) {
        return u->suggestion;
    }
    return std::nullopt;
}

// Each warning kind has a term, so the position comes straight from it and needs no choice by
// kind.
std::optional<error::Context> ZarnWarning::get_context() const {
    return warning_.term().context();
}

// Has the same form as ZarnError::to_string: the message, then a blank and the context if there is
// one.
std::string ZarnWarning::to_string() const {
    std::string out = message();
    if (auto ctx = get_context()) {
        out += ' ';
        out += ctx->to_string();
    }
    return out;
}

} // namespace zarn_core::warning

namespace zarn_core::zarn {

// The generic lambda here and in the functions below works because errors and warnings offer the
// same method names with the same return types; a further alternative must offer them too.
std::optional<error::Context> Diagnostic::get_context() const {
    return std::visit([](const auto& d) { return d.get_context(); }, value_);
}
std::optional<error::Suggestion> Diagnostic::suggestion() const {
    return std::visit([](const auto& d) { return d.suggestion(); }, value_);
}
std::string Diagnostic::message() const {
    return std::visit([](const auto& d) { return d.message(); }, value_);
}
std::string Diagnostic::to_string() const {
    return std::visit([](const auto& d) { return d.to_string(); }, value_);
}

} // namespace zarn_core::zarn

#pragma once

// Errors of loading, checking and querying a policy. Every error names its kind as a stable string
// ("ValidationError::SingletonVariable", ...), points into the policy text when it can (a Context) and,
// for some kinds, carries an edit that would fix it (a Suggestion).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zarn_ast/error.hpp"
#include "zarn_ast/sources.hpp"

namespace zarn_core::bindings {

// The error of turning evaluated query states into a plan (or reading a variable's values from them).
struct ReificationError {
    struct InvalidState {};
    struct UnboundVariable {
        std::string name;
    };
    struct UnboundNegatedVariable {
        std::string name;
    };
    struct InvalidComparison {
        std::string text;
    };
    struct MutuallyRecursive {
        std::string rules;
    };
    struct UnifiedOutputVariables {
        std::string left;
        std::string right;
    };
    using Kind = std::variant<InvalidState, UnboundVariable, UnboundNegatedVariable, InvalidComparison,
                              MutuallyRecursive, UnifiedOutputVariables>;
    Kind kind;

    [[nodiscard]] std::string message() const;
};

} // namespace zarn_core::bindings

namespace zarn_core::error {

using zarn_ast::sources::Ast;
using zarn_ast::sources::Context;
using zarn_ast::sources::SourceInfo;

// A term a diagnostic names: its policy text with the source info of the node it came from.
using Term = Ast<std::string>;

// An edit that would fix a diagnostic: `edit` holds the replacement text, and its source info is the
// span it replaces (an empty span inserts).
struct Suggestion {
    std::string title;
    Term edit;

    // The text `text` placed over the span of `at`.
    static Suggestion replace(std::string title, const SourceInfo& at, std::string text);
};

struct RuntimeError {
    struct MultipleLoadError {};
    struct ReificationError {
        bindings::ReificationError error;
    };
    struct InvalidQuery {
        std::string msg;
    };
    struct TooManyResults {
        std::size_t results = 0;
        std::size_t limit = 0;
    };
    struct Cancelled {};
    using Kind = std::variant<MultipleLoadError, ReificationError, InvalidQuery, TooManyResults, Cancelled>;
    Kind kind;

    [[nodiscard]] std::string_view kind_name() const;
    [[nodiscard]] std::string message() const;
};

struct ValidationError {
    struct ResourceBlock {
        Term term;
        std::string msg;
        std::optional<Suggestion> suggestion;
    };
    struct TestBlock {
        Term term;
        std::string msg;
    };
    struct SingletonVariable {
        Term term;
        std::optional<std::string> suggestion; // a name to use instead
    };
    struct CyclicExtends {
        std::vector<Term> cycle;
    };
    struct ExtendsDepthLimitExceeded {
        std::vector<Term> path;
    };
    struct NonFactNegation {
        Term term;
    };
    struct VariableUsedNegativelyButNotPositively {
        Term term;
    };
    struct InvalidDeclareStatement {
        Term term;
        std::string msg;
    };
    struct ExpressionLimit {
        std::size_t limit = 0;
    };
    using Kind =
        std::variant<ResourceBlock, TestBlock, SingletonVariable, CyclicExtends, ExtendsDepthLimitExceeded,
                     NonFactNegation, VariableUsedNegativelyButNotPositively, InvalidDeclareStatement,
                     ExpressionLimit>;
    Kind kind;

    [[nodiscard]] std::string_view kind_name() const;
    [[nodiscard]] std::string message() const;
    [[nodiscard]] std::optional<Context> get_context() const;
    [[nodiscard]] std::optional<Suggestion> suggestion() const;
};

struct QueryError {
    struct RecursionLimit {};
    using Kind = std::variant<RecursionLimit>;
    Kind kind;

    [[nodiscard]] std::string_view kind_name() const { return "RecursionLimit"; }
    [[nodiscard]] std::string message() const { return "Query recursion limit reached"; }
};

using ParseError = zarn_ast::error::ParseError;

// Parse, Runtime, Validation or Query, in that order.
using ErrorKind = std::variant<ParseError, RuntimeError, ValidationError, QueryError>;

class ZarnError {
public:
    ZarnError(ParseError e) : error_(std::move(e)) {}
    ZarnError(RuntimeError e) : error_(std::move(e)) {}
    ZarnError(ValidationError e) : error_(std::move(e)) {}
    ZarnError(QueryError e) : error_(std::move(e)) {}
    ZarnError(RuntimeError::Kind k) : error_(RuntimeError{std::move(k)}) {}
    ZarnError(ValidationError::Kind k) : error_(ValidationError{std::move(k)}) {}

    [[nodiscard]] const ErrorKind& error() const { return error_; }
    [[nodiscard]] bool is_parse() const { return std::holds_alternative<ParseError>(error_); }
    [[nodiscard]] const ValidationError* validation() const { return std::get_if<ValidationError>(&error_); }
    [[nodiscard]] const RuntimeError* runtime() const { return std::get_if<RuntimeError>(&error_); }

    // "ValidationError::SingletonVariable" and the like.
    [[nodiscard]] std::string kind() const;
    [[nodiscard]] std::optional<Context> get_context() const;
    [[nodiscard]] std::optional<Suggestion> suggestion() const;
    // The message alone, without a position.
    [[nodiscard]] std::string message() const;
    // The message, then one space and the context's text when there is a context.
    [[nodiscard]] std::string to_string() const;

private:
    ErrorKind error_;
};

// Where a parse error points: its location, spanning the token it carries when it carries one.
std::optional<Context> parse_error_context(const ParseError& e);

// Text form of an ErrorKind: the message alone.
std::string message_of(const ErrorKind& kind);

} // namespace zarn_core::error

namespace zarn_core {
using error::ZarnError;
}

template <> struct fmt::formatter<zarn_core::error::ZarnError> : fmt::formatter<std::string_view> {
    auto format(const zarn_core::error::ZarnError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

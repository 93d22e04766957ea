#pragma once

// Non-fatal findings of the policy checks. They print like errors (message, then the context) and may
// carry a suggested edit.

#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "zarn_core/error.hpp"

namespace zarn_core::warning {

using error::Suggestion;
using error::Term;

struct ValidationWarning {
    struct UndeclaredType {
        Term term;
        std::optional<std::string> suggestion; // a declared type name to use instead
    };
    struct UntypedVariable {
        Term variable;
        std::optional<Suggestion> suggestion;
    };
    struct DuplicateTestFixtureReference {
        Term term;
    };
    struct UnusedTestFixture {
        Term term;
    };
    struct EmptyTestFixture {
        Term term;
    };
    using Kind = std::variant<UndeclaredType, UntypedVariable, DuplicateTestFixtureReference,
                              UnusedTestFixture, EmptyTestFixture>;
    Kind kind;

    [[nodiscard]] std::string_view kind_name() const;
    [[nodiscard]] std::string message() const;
    [[nodiscard]] std::optional<Suggestion> suggestion() const;
    [[nodiscard]] const Term& term() const;
};

class ZarnWarning {
public:
    ZarnWarning(ValidationWarning w) : warning_(std::move(w)) {}
    ZarnWarning(ValidationWarning::Kind k) : warning_(ValidationWarning{std::move(k)}) {}

    [[nodiscard]] const ValidationWarning& warning() const { return warning_; }
    [[nodiscard]] std::optional<error::Context> get_context() const;
    [[nodiscard]] std::optional<Suggestion> suggestion() const { return warning_.suggestion(); }
    [[nodiscard]] std::string message() const { return warning_.message(); }
    // The message, then one space and the context's text when there is a context.
    [[nodiscard]] std::string to_string() const;

private:
    ValidationWarning warning_;
};

} // namespace zarn_core::warning

namespace zarn_core {
using warning::ZarnWarning;
}

template <> struct fmt::formatter<zarn_core::warning::ZarnWarning> : fmt::formatter<std::string_view> {
    auto format(const zarn_core::warning::ZarnWarning& w, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(w.to_string(), ctx);
    }
};

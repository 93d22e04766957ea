#pragma once

// One entry of the list that a policy load returns: an error or a warning.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zarn_core/error.hpp"
#include "zarn_core/warning.hpp"

namespace zarn_core::zarn {

class Diagnostic {
public:
    Diagnostic(error::ZarnError e) : value_(std::move(e)) {}
    Diagnostic(warning::ZarnWarning w) : value_(std::move(w)) {}
    Diagnostic(error::ValidationError e) : value_(error::ZarnError(std::move(e))) {}
    Diagnostic(warning::ValidationWarning w) : value_(warning::ZarnWarning(std::move(w))) {}

    [[nodiscard]] bool is_error() const { return std::holds_alternative<error::ZarnError>(value_); }
    [[nodiscard]] bool is_warning() const { return !is_error(); }
    [[nodiscard]] const error::ZarnError* as_error() const { return std::get_if<error::ZarnError>(&value_); }
    [[nodiscard]] const warning::ZarnWarning* as_warning() const {
        return std::get_if<warning::ZarnWarning>(&value_);
    }
    [[nodiscard]] const std::variant<error::ZarnError, warning::ZarnWarning>& value() const { return value_; }

    [[nodiscard]] std::optional<error::Context> get_context() const;
    [[nodiscard]] std::optional<error::Suggestion> suggestion() const;
    [[nodiscard]] std::string message() const;
    [[nodiscard]] std::string to_string() const;

private:
    std::variant<error::ZarnError, warning::ZarnWarning> value_;
};

using Diagnostics = std::vector<Diagnostic>;

} // namespace zarn_core::zarn

namespace zarn_core {
using zarn::Diagnostic;
using zarn::Diagnostics;
} // namespace zarn_core

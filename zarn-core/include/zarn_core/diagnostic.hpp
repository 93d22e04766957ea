#pragma once

// One entry of the list that a policy load returns: an error or a warning.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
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

// Prints many diagnostics of the same sources: the same text as `to_string`, but each source's line
// starts are found once, so printing does not rescan the text from its start for every diagnostic.
class DiagnosticPrinter {
public:
    [[nodiscard]] std::string to_string(const Diagnostic& d);
    [[nodiscard]] std::string to_string(const error::ZarnError& e);
    [[nodiscard]] std::string to_string(const warning::ZarnWarning& w);
    // The text form of a context: position, excerpt and caret.
    [[nodiscard]] std::string context_text(const error::Context& ctx);

private:
    struct LineIndex {
        zarn_ast::SourceRef source; // keeps the text alive while it is indexed
        std::vector<std::size_t> starts;
        // The line of the last column count (row, start, end) and where the count stopped (byte,
        // column): errors met in order along one long line are counted on from there instead of from
        // the line's start each time, and its end is not searched for again.
        std::size_t counted_row = 0;
        std::size_t counted_start = std::string::npos;
        std::size_t counted_line_end = std::string::npos;
        std::size_t counted_to = 0;
        std::size_t counted_column = 0;
    };
    LineIndex& index_of(const zarn_ast::SourceRef& source);
    std::unordered_map<const zarn_ast::Source*, LineIndex> indexes_;
};

} // namespace zarn_core::zarn

namespace zarn_core {
using zarn::Diagnostic;
using zarn::DiagnosticPrinter;
using zarn::Diagnostics;
} // namespace zarn_core

#pragma once

// Offline policy validation: everything the client can tell about a set of policy files without the
// service. It refuses oversized input, parses every file, applies the client's own checks (reserved
// resource names, shorthand rules, negation, the per-rule expression limit), adds the default `allow`
// rules when the policy has none, and loads the result into a fresh policy facade. The `validate`
// command, the language server and the MCP server share it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/requests.hpp"
#include "feature_flags/feature_flags.hpp"
#include "zarn_core/diagnostic.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/warning.hpp"
#include "zarn_core/zarn.hpp"

namespace api::validation {

// Total bytes of policy text accepted (the message rounds it to "1MB").
inline constexpr std::size_t kPolicySizeLimit = 1'000'000;
// Counted expressions allowed in one rule body.
inline constexpr std::size_t kExpressionLimit = 128;
// The file name of the default `allow` rules added to a policy without an `allow` rule.
inline constexpr std::string_view kDefaultAllowFilename = "default_allow.zarn";
inline constexpr std::string_view kNegationMessage =
    "`not` currently only supports negating *facts*. e.g. `not is_blocked(user)`";
inline constexpr std::string_view kTooLargeMessage =
    "Policy failed validation because it is larger than 1MB.";

class ValidationError {
public:
    // One policy file does not parse; holds the parse-kind error.
    struct ParserError {
        zarn_core::ZarnError error;
    };
    // A check of this module failed at `term` (the node's policy text and where it came from).
    struct InvalidSyntax {
        std::string message;
        zarn_core::error::Term term;
    };
    // An error of the loader, or the expression limit.
    struct LoadError {
        zarn_core::ZarnError error;
    };
    struct PolicyTooLarge {};
    using Variant = std::variant<ParserError, InvalidSyntax, LoadError, PolicyTooLarge>;

    ValidationError(Variant value) : value_(std::move(value)) {}
    ValidationError(ParserError e) : value_(std::move(e)) {}
    ValidationError(InvalidSyntax e) : value_(std::move(e)) {}
    ValidationError(LoadError e) : value_(std::move(e)) {}
    ValidationError(PolicyTooLarge e) : value_(e) {}

    [[nodiscard]] const Variant& value() const { return value_; }

    // The display text that the commands log and editors show.
    [[nodiscard]] std::string to_string() const;
    // The same text; the printer indexes each source's lines once, for printing many errors.
    [[nodiscard]] std::string to_string(zarn_core::DiagnosticPrinter& printer) const;
    // The wrapped error's kind, or "InvalidSyntax" / "PolicyTooLarge".
    [[nodiscard]] std::string kind() const;
    [[nodiscard]] std::optional<zarn_core::error::Context> get_context() const;
    [[nodiscard]] std::optional<zarn_core::error::Suggestion> suggestion() const;

private:
    Variant value_;
};

// A policy that passed: the loaded facade (the caller owns it from now on) and the loader's warnings.
struct ValidatedPolicy {
    zarn_core::Zarn zarn;
    std::vector<zarn_core::ZarnWarning> warnings;
};

using ValidationResult = std::expected<ValidatedPolicy, std::vector<ValidationError>>;

// Checks and loads the policies, in list order. Failure holds every problem found: the parse errors and
// check errors of all files, or, when those are clean, the loader's errors followed by the negation
// errors. Runs on the caller's thread. `facts` picks what the compiled rules may fetch as stored facts.
ValidationResult validate_sources(std::vector<Policy> policies, const feature_flags::FlagDecisions& flags,
                                  zarn_core::zarn::LoadFacts facts = zarn_core::zarn::LoadFacts::Used);

// Adds the default `allow` rules when no policy defines a rule named `allow`, then loads everything into
// `zarn`. The loader's diagnostics come back unchanged.
zarn_core::Diagnostics setup_zarn_sources(const zarn_core::Zarn& zarn, std::vector<Policy> policies);

} // namespace api::validation

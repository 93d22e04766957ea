/*
 * Takes policy sources either to a loaded engine with its warnings or to a list of errors, in
 * stages that stop at a failure: total size, then parsing with the checks of single lines, then
 * loading together with the check of negated calls. The line stage also collects what the last
 * stage needs: whether a rule is named `allow`, and which calls stand under a `not`.
 * setup_zarn_sources is a second way in that skips these checks and loads into the caller's
 * engine. Both ways end in load, and ValidationError turns the alternative it holds into text,
 * kind, context and suggestion.
 */
#include "api/validation.hpp"
#include "base/overloaded.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "validation/checks.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_core/kb.hpp"

namespace api::validation {

namespace {

using zarn_ast::Source;
using zarn_ast::SourceRef;
using zarn_core::Diagnostics;
using zarn_core::ZarnError;

constexpr std::string_view kTarget = "api::validation";

using base::overloaded;

// The filename goes with the text because validate_sources returns its parse errors;
// setup_zarn_sources drops its own and passes the text alone.
SourceRef source_of(const Policy& policy) {
    return Source::new_from(policy.src, policy.filename);
}

// Goes by the exact name and ignores the parameters, so a rule called `allow` of whatever arity
// keeps the default rules out.
bool is_allow_rule(const zarn_ast::parser::Line& line) {
    const auto* rule = line.get_if<zarn_ast::Rule>();
    return rule != nullptr && rule->name == std::string_view("allow");
}

// Loads the policies, with the default `allow` rules appended unless `has_allow`.
Diagnostics load(const zarn_core::Zarn& zarn, std::vector<Policy> policies, bool has_allow,
                 zarn_core::zarn::LoadFacts facts) {
    if (!has_allow) {
        policies.push_back(
            Policy{std::string(kDefaultAllowFilename), std::string(zarn_ast::parser::default_allow_rules)});
    }
    // The joined text is a full copy, so it is built at debug level alone. It has to come before
    // the loop that moves `src` out. Sources `a` and `b` are logged as `a\nb`, with any default
    // rules last.
    if (base::log::enabled(base::log::Level::Debug, kTarget)) {
        std::string joined;
        for (std::size_t i = 0; i < policies.size(); ++i) {
            if (i > 0)
                joined += '\n';
            joined += policies[i].src;
        }
        base::log::debug(kTarget, {{"policy", joined}}, "setup_zarn_sources");
    }
    std::vector<Source> sources;
    sources.reserve(policies.size());
    for (auto& policy : policies) {
        sources.push_back(Source{std::move(policy.src), std::move(policy.filename)});
    }
    return zarn.diagnostic_load(std::move(sources), facts);
}

// Calls equal by name and argument values, wherever they were written.
struct CallHash {
    // The set pairs this hash with the call's own `==`; equal calls must hash alike, or
    // seen_negated would let duplicates through.
    std::size_t operator()(const zarn_ast::Call& c) const noexcept { return std::hash<zarn_ast::Call>{}(c); }
};

} // namespace

// The visitor has one lambda per alternative and no catch-all, so a new alternative does not
// compile until it gets its text here.
std::string ValidationError::to_string() const {
    return std::visit(
        overloaded{
            [](const ParserError& e) {
                return fmt::format("Policy failed validation due to parser error: {}", e.error.to_string());
            },
            [](const InvalidSyntax& e) {
                std::string out = e.message + "\n";
                if (auto ctx = e.term.context())
                    out += ctx->to_string();
                return out;
            },
            [](const LoadError& e) {
                return fmt::format("Policy failed validation due to error: {}", e.error.to_string());
            },
            [](const PolicyTooLarge&) { return std::string(kTooLargeMessage); },
        },
        value_);
}

// Same wording as the overload above, with the wrapped error and the context rendered by
// `printer`; a changed prefix has to change in both.
std::string ValidationError::to_string(zarn_core::DiagnosticPrinter& printer) const {
    return std::visit(overloaded{
                          [&](const ParserError& e) {
                              return "Policy failed validation due to parser error: " +
                                     printer.to_string(e.error);
                          },
                          [&](const InvalidSyntax& e) {
                              std::string out = e.message + "\n";
                              if (auto ctx = e.term.context())
                                  out += printer.context_text(*ctx);
                              return out;
                          },
                          [&](const LoadError& e) {
                              return "Policy failed validation due to error: " + printer.to_string(e.error);
                          },
                          [](const PolicyTooLarge&) { return std::string(kTooLargeMessage); },
                      },
                      value_);
}

// Parser and load errors pass on the kind of the error they wrap, so the result does not name the
// stage that failed.
std::string ValidationError::kind() const {
    return std::visit(overloaded{
                          [](const ParserError& e) { return e.error.kind(); },
                          [](const InvalidSyntax&) { return std::string("InvalidSyntax"); },
                          [](const LoadError& e) { return e.error.kind(); },
                          [](const PolicyTooLarge&) { return std::string("PolicyTooLarge"); },
                      },
                      value_);
}

std::optional<zarn_core::error::Context> ValidationError::get_context() const {
    return std::visit(overloaded{
                          [](const ParserError& e) { return e.error.get_context(); },
                          [](const InvalidSyntax& e) { return e.term.context(); },
                          [](const LoadError& e) { return e.error.get_context(); },
                          [](const PolicyTooLarge&) { return std::optional<zarn_core::error::Context>(); },
                      },
                      value_);
}

// The generic lambda answers for syntax and size errors. It would also take in a new alternative
// silently, where the visitors above would fail to compile.
std::optional<zarn_core::error::Suggestion> ValidationError::suggestion() const {
    return std::visit(overloaded{
                          [](const ParserError& e) { return e.error.suggestion(); },
                          [](const LoadError& e) { return e.error.suggestion(); },
                          [](const auto&) { return std::optional<zarn_core::error::Suggestion>(); },
                      },
                      value_);
}

Diagnostics setup_zarn_sources(const zarn_core::Zarn& zarn, std::vector<Policy> policies) {
    bool has_allow = false;
    for (const auto& policy : policies) {
        // Only the rules matter here; a policy that does not parse has none.
        auto lines = zarn_ast::parser::parse_lines(Source::new_from(policy.src));
        if (lines && std::any_of(lines->begin(), lines->end(), is_allow_rule)) {
            has_allow = true;
            break;
        }
    }
    return load(zarn, std::move(policies), has_allow, zarn_core::zarn::LoadFacts::Used);
}

ValidationResult validate_sources(std::vector<Policy> policies, const feature_flags::FlagDecisions& flags,
                                  zarn_core::zarn::LoadFacts facts) {
    base::log::Span span(base::log::Level::Info, kTarget, "validate_sources");
    std::size_t total = 0;
    for (const auto& policy : policies)
        total += policy.src.size();
    // Checked on the sum over all policies and before any parsing. A total equal to the limit
    // passes, and the default `allow` rules, appended later in load, are not counted.
    if (total > kPolicySizeLimit)
        return std::unexpected(std::vector<ValidationError>{ValidationError::PolicyTooLarge{}});

    std::vector<ValidationError> errors;
    // Each negated call once, at its first place.
    std::vector<NegatedCall> negated;
    // The set decides whether a call is new, while the vector keeps source order for the errors.
    // insert copies the call, so moving it into `negated` afterwards is fine.
    std::unordered_set<zarn_ast::Call, CallHash> seen_negated;
    // The checks see every rule line already, so the search for `allow` needs no parse of its own.
    bool has_allow = false;

    for (const auto& policy : policies) {
        auto lines = zarn_ast::parser::parse_lines(source_of(policy));
        if (!lines) {
            // A policy that does not parse adds its error and the loop goes on, so one run reports
            // the faults of all policies.
            errors.emplace_back(ValidationError::ParserError{ZarnError(std::move(lines.error()))});
            continue;
        }
        for (const auto& line : *lines) {
            if (const auto* rule = line.get_if<zarn_ast::Rule>()) {
                has_allow = has_allow || rule->name == std::string_view("allow");
                auto checked = check_rule(*rule, flags);
                for (auto& e : checked.errors)
                    errors.push_back(std::move(e));
                for (auto& call : checked.negated_calls) {
                    if (seen_negated.insert(call.call).second)
                        negated.push_back(std::move(call));
                }
            } else if (const auto* block = line.get_if<zarn_ast::rules::ResourceBlock>()) {
                check_resource_block(*block, errors);
            }
        }
    }
    // Has to return before load: a policy that failed to parse may define `allow` without
    // `has_allow` knowing it, and the defaults would then be added wrongly.
    if (!errors.empty())
        return std::unexpected(std::move(errors));

    zarn_core::Zarn zarn;
    std::vector<zarn_core::ZarnWarning> warnings;
    for (auto& d : load(zarn, std::move(policies), has_allow, facts)) {
        if (const auto* e = d.as_error())
            errors.emplace_back(ValidationError::LoadError{*e});
        else
            warnings.push_back(*d.as_warning());
    }

    // Needs the rules in the knowledge base, so it follows load. It also runs when load reported
    // errors, and both sorts are then returned in one list.
    if (!negated.empty()) {
        zarn.with_kb([&](const zarn_core::kb::KnowledgeBase& kb) {
            for (const auto& n : negated) {
                for (const auto& [id, rule] : kb.get_applicable_rules(n.call)) {
                    (void)id;
                    // The first rule whose parameters fit settles the matter: a negated call that
                    // three rules match gives one error, placed where the call was first written.
                    if (zarn_core::kb::call_args_fit_rule_params(n.call, *rule)) {
                        errors.emplace_back(ValidationError::InvalidSyntax{
                            std::string(kNegationMessage),
                            zarn_core::error::Term(n.source_info, zarn_ast::formatting::display(n.call))});
                        break;
                    }
                }
            }
        });
    }

    if (!errors.empty())
        return std::unexpected(std::move(errors));
    return ValidatedPolicy{std::move(zarn), std::move(warnings)};
}

} // namespace api::validation

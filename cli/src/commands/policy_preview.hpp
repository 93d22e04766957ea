#pragma once

// `experimental policy-preview`: benchmarks a candidate policy against the
// policy the service holds, over the queries of a YAML manifest, and judges the
// difference against the user's thresholds. Runs on the main thread with the
// blocking client.

#include <string>
#include <vector>

#include "args/grammar.hpp"
#include "commands/family.hpp"
#include "global_options.hpp"
#include "policy_preview/report.hpp"

namespace cli::commands::experimental {

inline constexpr std::string_view kPolicyPreview = "policy-preview";
inline constexpr std::string_view kExperimentalTarget = "cli::commands::experimental";

struct PolicyPreview {
    std::string queries;             // the manifest path, as typed
    std::vector<std::string> policy; // candidate policy paths, at least one
    policy_preview::ThresholdOptions thresholds;
};

// Adds the `policy-preview` subcommand to the `experimental` group.
void declare_policy_preview(args::Command& experimental);

// The record of a parsed `policy-preview`.
std::expected<PolicyPreview, CommandError> policy_preview_of(const args::Matches& matches);

// Runs the preview. The service's refusal or an unreadable answer comes back
// as the error for the fatal path; a bad policy file or manifest ends the
// process through the fatal path inside; a query time-out out of range and a
// report with issues end it with status 1 after their own output.
Outcome run_policy_preview(const PolicyPreview& command, const Cli& cli);

} // namespace cli::commands::experimental

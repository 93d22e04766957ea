#pragma once

// One sync run: every configured fact type in turn is begun, read from its source into a compressed
// file, sent to the service and awaited; then the results are reported.

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <variant>

#include "client/vek_sync.hpp"
#include "data_bindings/data_bindings.hpp"

namespace cli::vek_sync {

struct SyncOptions {
    std::chrono::nanoseconds timeout = std::chrono::seconds(600);
    std::optional<std::chrono::nanoseconds> query_timeout;
    bool perform_updates = false;
    bool summarized_output = false;
    bool use_saved_starting_point = false;
};

// Files from this size, or with this many facts, go through a presigned upload.
inline constexpr std::uint64_t kDirectSizeLimit = 104'857'600;
inline constexpr std::uint64_t kDirectFactLimit = 1'000'000;

struct FactTypeOrder {
    bool operator()(const api::types::VariableFact& a, const api::types::VariableFact& b) const;
};

using FactTypeResult = std::expected<client::FactTypeOutcome, client::ClientError>;
using SyncResults = std::map<api::types::VariableFact, FactTypeResult, FactTypeOrder>;

// The run's two fatal conditions (more than one fact type with a saved starting point, a source
// database that cannot be connected) are returned as the text for the fatal path.
std::expected<SyncResults, std::string> sync_fact_types(const client::SyncTransport& sync,
                                                        const data_bindings::DataBindingConfig& config,
                                                        const SyncOptions& options);

// JSON lines (`json`), or a pretty JSON array of the successes and a log line per fact type.
void print_sync_results(const SyncResults& results, std::ostream& out, bool json);

// Announces the mode, runs the driver, prints; the failure text when any fact type failed.
std::expected<void, std::string> run_sync(const client::SyncTransport& sync,
                                          const data_bindings::DataBindingConfig& config,
                                          const SyncOptions& options, bool json);

} // namespace cli::vek_sync

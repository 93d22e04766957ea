#pragma once

// The policy-preview manifest: a YAML mapping whose one key "queries" lists the
// named queries to benchmark. Each entry holds an optional "name" and the keys
// of one query, tagged by "query_type".

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace cli::policy_preview::manifest_parser {

// What one variable of an evaluate_query stands for.
struct ConstraintEntry {
    std::string type;
    // Absent means no id list was given; an empty list is a different value.
    std::optional<std::vector<std::string>> ids;

    friend bool operator==(const ConstraintEntry&, const ConstraintEntry&) = default;
};

struct ManifestListQuery {
    std::string actor_type;
    std::string actor_id;
    std::string action;
    std::string resource_type;

    friend bool operator==(const ManifestListQuery&, const ManifestListQuery&) = default;
};

struct ManifestAuthorizeQuery {
    std::string actor_type;
    std::string actor_id;
    std::string action;
    std::string resource_type;
    std::string resource_id;

    friend bool operator==(const ManifestAuthorizeQuery&, const ManifestAuthorizeQuery&) = default;
};

struct ManifestActionsQuery {
    std::string actor_type;
    std::string actor_id;
    std::string resource_type;
    std::string resource_id;

    friend bool operator==(const ManifestActionsQuery&, const ManifestActionsQuery&) = default;
};

struct ManifestEvaluateQuery {
    // The rule name, then its arguments (variable names).
    std::vector<std::string> predicate;
    // Further calls in the same shape.
    std::vector<std::vector<std::string>> calls;
    std::unordered_map<std::string, ConstraintEntry> constraints;

    friend bool operator==(const ManifestEvaluateQuery&, const ManifestEvaluateQuery&) = default;
};

// The query body of one entry, in the order of its kinds: list, authorize,
// actions, evaluate_query.
using ManifestQuery =
    std::variant<ManifestListQuery, ManifestAuthorizeQuery, ManifestActionsQuery, ManifestEvaluateQuery>;

// The kind name ("list", "authorize", "actions", "evaluate_query").
std::string_view query_type(const ManifestQuery& query);

struct QueryEntry {
    std::optional<std::string> name;
    ManifestQuery query;
};

struct QueryManifest {
    std::vector<QueryEntry> queries;
};

// A failure of the YAML reader: the full text, location and position included.
struct ManifestReadError {
    std::string text;
};

// Reads a manifest from YAML text. Nesting, alias expansion and tags are
// bounded, so no input makes this crash, hang or run out of memory.
std::expected<QueryManifest, ManifestReadError> read_manifest(std::string_view yaml);

// The manifest problems the preview command reports. Indices count from 0 and
// print from 1.
struct MissingName {
    std::size_t index;
};
struct DuplicateName {
    std::string name;
    std::size_t first_index;
    std::size_t duplicate_index;
};
struct InvalidQuery {
    std::size_t index;
    std::optional<std::string> name;
    std::string message;
};
using ManifestError = std::variant<MissingName, DuplicateName, InvalidQuery>;

std::string message(const ManifestError& error);

// The first entry without a name, or whose name repeats an earlier one.
std::optional<ManifestError> check_names(const QueryManifest& manifest);

} // namespace cli::policy_preview::manifest_parser

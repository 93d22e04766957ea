#pragma once

// From manifest entries to the queries sent to the service.

#include <expected>
#include <string>
#include <vector>

#include "api/preview.hpp"
#include "policy_preview/manifest_parser.hpp"

namespace cli::policy_preview::manifest_parser {

// The service query with the same field values (texts unchanged, not
// trimmed), no context facts and every optional setting unset.
api::PreviewQuery to_preview_query(const ManifestQuery& query);

// The checks of a query body, then the conversion above. The error is one of
// "{field} cannot be empty", "predicate must have at least one element (the
// predicate name)", "call at index {} must have at least one element (the
// predicate name)" and "variable '{}' is used in predicate or calls but not
// defined in constraints".
std::expected<api::PreviewQuery, std::string> checked_preview_query(const ManifestQuery& query);

struct NamedPreviewQuery {
    std::string name;
    api::PreviewQuery query;
};

// Every entry in file order: stops at the first entry without a name, with a
// repeated name, or with a body the checks refuse.
std::expected<std::vector<NamedPreviewQuery>, ManifestError> preview_queries(const QueryManifest& manifest);

} // namespace cli::policy_preview::manifest_parser

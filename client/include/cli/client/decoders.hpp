#pragma once

// Response bodies turned into the service's records. Each decoder reads the whole body (already in
// memory) as one JSON value followed by nothing but white space; a failure is the decode error with the
// JSON reader's message (syntax error, missing or duplicate field, wrong type) as its cause.

#include <expected>
#include <vector>

#include <api/diff_facts.hpp>
#include <api/facts.hpp>
#include <api/results.hpp>

#include "cli/client/http.hpp"

namespace cli::client {

// A JSON array of facts, in array order.
std::expected<std::vector<api::facts::Fact>, HttpError> read_facts_response(const Response& response);

// The service's error body: an object with a string `message`.
std::expected<api::ApiError, HttpError> read_api_error_body(const Response& response);

// The answer of a sync status request: a bare diff result, else the status record; when neither fits,
// "data did not match any variant of untagged enum DiffFactsStatusResponse".
std::expected<api::types::diff_facts::DiffFactsStatusResponse, HttpError>
read_diff_facts_status_response(const Response& response);

} // namespace cli::client

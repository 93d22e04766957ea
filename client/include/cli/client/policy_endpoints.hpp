#pragma once

// The service's policy endpoints that change or test a policy (reading the active one is with the
// other endpoints): replace the active policy, and run a candidate's tests without storing it. Each
// call sends one request and never retries.

#include <expected>
#include <string>

#include <api/policy_tests.hpp>
#include <api/requests.hpp>

#include "cli/client/api_client.hpp"

namespace cli::client::vek_api_impl {

// "/api/policy", with "?force", "?fail_fast" or "?force&fail_fast": bare keys, force first.
std::string post_policy_path(bool force, bool fail_fast);

// POST the policy. A refusal (any status outside 200-299) is `Service` with the response body as
// text, unchanged; `NotSent` carries the error chain of a request that got no answer.
std::expected<void, RequestError> post_policy(const ApiClient& client, api::Policy policy, bool force,
                                              bool fail_fast);

// POST /api/test_policy (with "?fail_fast"): the compact policy with the default headers and a request
// id only (no content type, no offset sent or kept, no request log). 400 carries test results like a
// success; other failure statuses give the service error text; an answer that is not a test result
// gives the HTTP client's own line for it.
std::expected<api::policy_tests::PolicyTestResult, std::string>
test_policy(const ApiClient& client, api::Policy policy, bool fail_fast);

} // namespace cli::client::vek_api_impl

/*
 * Posts a policy to the service, either to the policy endpoint or to the one that tests it, and
 * turns transport failures and unsuccessful answers into the error side of std::expected.
 */
#include "cli/client/policy_endpoints.hpp"

#include <utility>

namespace cli::client::vek_api_impl {

// The options are bare query flags without values: force alone gives "/api/policy?force", both
// give "/api/policy?force&fail_fast", and neither leaves the path without a '?'.
std::string post_policy_path(bool force, bool fail_fast) {
    std::string path = "/api/policy";
    if (force || fail_fast)
        path += '?';
    if (force)
        path += "force";
    if (force && fail_fast)
        path += '&';
    if (fail_fast)
        path += "fail_fast";
    return path;
}

std::expected<void, RequestError> post_policy(const ApiClient& client, api::Policy policy, bool force,
                                              bool fail_fast) {
    auto response = client.post_json(post_policy_path(force, fail_fast), policy, false);
    if (!response)
        return std::unexpected(std::move(response.error()));
    if (response->is_success())
        return {};
    return std::unexpected(RequestError{RequestError::Kind::Service, response->text()});
}

std::expected<api::policy_tests::PolicyTestResult, std::string>
test_policy(const ApiClient& client, api::Policy policy, bool fail_fast) {
    Request request = client.post(fail_fast ? "/api/test_policy?fail_fast" : "/api/test_policy");
    request.body(api::json::to_compact(policy));
    auto response = client.send(std::move(request));
    if (!response)
        return std::unexpected(response.error().chain_text());
    // Status 400 is let through because its body is then parsed as a test result, like that of a
    // successful answer. Other statuses from 400 to 599 become the service's error text.
    if (response->status != 400) {
        if (auto status_error = response->error_for_status())
            return std::unexpected(service_error_text(*response, *status_error));
    }
    auto result = json_body<api::policy_tests::PolicyTestResult>(*response);
    if (!result)
        return std::unexpected(result.error().to_string());
    return std::move(*result);
}

} // namespace cli::client::vek_api_impl

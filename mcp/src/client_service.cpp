/*
 * Adapts the Vek HTTP client to the Service interface, so that code written against Service needs
 * no knowledge of endpoints. Each operation passes the one held client to a function in
 * vek_api_impl and returns its outcome as std::expected with a plain string error. Results pass
 * through unchanged except in get_policy and post_policy, whose endpoint results are unwrapped
 * first. The class is local to this file, and client_service is the way to obtain one.
 */
#include "mcp/client_service.hpp"

#include "cli/client/policy_endpoints.hpp"
#include "cli/client/vek_api_impl.hpp"

namespace cli::mcp {

namespace {

namespace endpoints = cli::client::vek_api_impl;

class ClientService final : public Service {
public:
    explicit ClientService(cli::client::ApiClient client) : client_(std::move(client)) {}

    // Worked out from the client's base URL on each call, so nothing is cached here.
    bool is_hosted() const override { return cli::client::is_hosted_service(client_.base_url()); }

    std::expected<std::optional<api::Policy>, std::string> get_policy() override {
        auto result = endpoints::get_policy(client_);
        if (!result)
            return std::unexpected(std::move(result.error()));
        // A missing policy is a success holding an empty optional, which callers must keep apart
        // from an error. The explicit move is needed because a member of a local is not moved
        // implicitly on return.
        return std::move(result->policy);
    }
    std::expected<std::vector<api::facts::Fact>, std::string>
    get_facts(const std::optional<std::string>& predicate, const std::vector<api::Value>& args) override {
        // The endpoint's last argument stays unset because Service has no parameter for it.
        return endpoints::get_facts(client_, predicate, args, std::nullopt);
    }
    std::expected<api::policy_tests::PolicyTestResult, std::string> test_policy(const api::Policy& policy,
                                                                                bool fail_fast) override {
        return endpoints::test_policy(client_, policy, fail_fast);
    }
    std::expected<void, std::string> post_fact(const api::facts::Fact& fact) override {
        return endpoints::post_fact(client_, fact);
    }
    std::expected<void, std::string> delete_fact(const api::facts::Fact& fact) override {
        return endpoints::post_bulk(client_, fact);
    }
    std::expected<void, std::string> clear_data() override { return endpoints::clear_data(client_); }
    std::expected<void, std::string> post_policy(const api::Policy& policy, bool force,
                                                 bool fail_fast) override {
        // This endpoint reports a structured error. Only its text fits the interface, so the other
        // details of a refusal end here, and a successful result is reduced to an empty success.
        auto result = endpoints::post_policy(client_, policy, force, fail_fast);
        if (!result)
            return std::unexpected(std::move(result.error().text));
        return {};
    }
    std::expected<std::vector<api::facts::Fact>, std::string>
    post_query(const std::string& predicate, const std::vector<api::Value>& args,
               const std::vector<api::facts::Fact>& context_facts) override {
        return endpoints::post_query(client_, predicate, args, context_facts);
    }
    std::expected<bool, std::string> authorize(const api::Value& actor, const std::string& action,
                                               const api::Value& resource,
                                               const std::vector<api::facts::Fact>& context_facts) override {
        return endpoints::authorize(client_, actor, action, resource, context_facts);
    }

private:
    // Shared by all operations for the life of the service. The class adds no lock around it,
    // which matters because the server answers requests on several worker threads.
    cli::client::ApiClient client_;
};

} // namespace

// The client is taken by value and moved on, so the service owns its own instance and does not
// depend on the caller's.
std::shared_ptr<Service> client_service(cli::client::ApiClient client) {
    return std::make_shared<ClientService>(std::move(client));
}

} // namespace cli::mcp

#pragma once

// The assistant-tool server: JSON-RPC 2.0 over standard input and output, one message per line. It offers
// ten tools, nine over the service and one that validates policy files locally. Requests are handled
// concurrently, each on a worker of its own, and answered as soon as they complete, through one writer
// that writes whole lines.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/facts.hpp"
#include "api/requests.hpp"
#include "api/results.hpp"

namespace cli::mcp {

// What the tools need of the service: the blocking client's operations. Each returns its value or the
// failure text the client gives (the service's error report, a refusal of the client itself, or the error
// chain of a request that could not be sent). Called from several workers at once.
class Service {
public:
    virtual ~Service() = default;

    // Whether the base URL points at the hosted service, where the tools that change data are refused.
    virtual bool is_hosted() const = 0;

    virtual std::expected<std::optional<api::Policy>, std::string> get_policy() = 0;
    virtual std::expected<std::vector<api::facts::Fact>, std::string>
    get_facts(const std::optional<std::string>& predicate, const std::vector<api::Value>& args) = 0;
    virtual std::expected<api::policy_tests::PolicyTestResult, std::string>
    test_policy(const api::Policy& policy, bool fail_fast) = 0;
    virtual std::expected<void, std::string> post_fact(const api::facts::Fact& fact) = 0;
    // Deletes one fact: a bulk request with the fact to delete and nothing to add.
    virtual std::expected<void, std::string> delete_fact(const api::facts::Fact& fact) = 0;
    virtual std::expected<void, std::string> clear_data() = 0;
    virtual std::expected<void, std::string> post_policy(const api::Policy& policy, bool force,
                                                         bool fail_fast) = 0;
    virtual std::expected<std::vector<api::facts::Fact>, std::string>
    post_query(const std::string& predicate, const std::vector<api::Value>& args,
               const std::vector<api::facts::Fact>& context_facts) = 0;
    virtual std::expected<bool, std::string>
    authorize(const api::Value& actor, const std::string& action, const api::Value& resource,
              const std::vector<api::facts::Fact>& context_facts) = 0;
};

struct ServerOptions {
    std::shared_ptr<Service> service;
    // Standard input and output unless a test gives other descriptors.
    int input_fd = 0;
    int output_fd = 1;
    // The most requests handled at once; reading waits while that many are in flight.
    std::size_t max_in_flight = 64;
};

// Serves one connection until its input ends. Fails when the handshake fails (the input ends before it,
// or its messages are not the initialize request and the initialized notification), with the text that
// the command prints through the fatal path.
std::expected<void, std::string> run(ServerOptions options);

} // namespace cli::mcp

#pragma once

// The service's endpoints that the online commands call, on the blocking client. Each sends one
// request, decodes the answer and gives back a value or the text the user sees. None retries.
//
// A request that cannot be sent comes back as the transport's error chain; the command layer ends the
// process with it. A failure status comes back as the service error text, and an answer that cannot be
// decoded as "error decoding response body" with the reader's reason.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <api/facts.hpp>
#include <api/results.hpp>

#include "cli/client/api_client.hpp"

namespace cli::client::vek_api_impl {

template <class T> using Result = std::expected<T, std::string>;

// ---- facts and data ----

// GET /api/facts?predicate=…&args.0.type=…&args.0.id=…&limit=…; an open part sends no key.
Result<std::vector<api::facts::Fact>> get_facts(const ApiClient& client, std::optional<std::string> predicate,
                                                std::vector<api::Value> args,
                                                std::optional<std::uint32_t> limit);
// The same request, handing each fact of the answer to `visit` in order as it is decoded instead of
// building the list, so that a large answer costs little beyond its body. The first decoding fault ends
// the walk with the error; the facts visited before it were already handed out. Gives the count.
Result<std::size_t> get_facts_each(const ApiClient& client, std::optional<std::string> predicate,
                                   std::vector<api::Value> args, std::optional<std::uint32_t> limit,
                                   const std::function<void(api::facts::Fact&&)>& visit);
// POST /api/facts with the fact.
Result<void> post_fact(const ApiClient& client, const api::facts::Fact& fact);
// POST /api/clear_data with the body `null`.
Result<void> clear_data(const ApiClient& client);

// ---- queries, deletion, decisions ----

// POST /api/query. A predicate with a ':' or equal to "_" is refused before sending.
Result<std::vector<api::facts::Fact>> post_query(const ApiClient& client, std::string predicate,
                                                 std::vector<api::Value> args,
                                                 std::vector<api::facts::Fact> context_facts);
// POST /api/bulk deleting the facts that match the pattern.
Result<void> post_bulk(const ApiClient& client, api::facts::Fact fact);
// POST /api/authorize; true when allowed. A wildcard actor or resource is refused before sending.
Result<bool> authorize(const ApiClient& client, const api::Value& actor, const std::string& action,
                       const api::Value& resource, std::vector<api::facts::Fact> context_facts);

// ---- lists, actions, resource filters, inspection ----

Result<std::vector<std::string>> list(const ApiClient& client, std::string actor_type, std::string actor_id,
                                      std::string action, std::string resource_type,
                                      std::vector<api::facts::Fact> context_facts);
Result<std::vector<std::string>> actions(const ApiClient& client, std::string actor_type,
                                         std::string actor_id, std::string resource_type,
                                         std::string resource_id,
                                         std::vector<api::facts::Fact> context_facts);
Result<std::vector<api::Value>> authorize_resources(const ApiClient& client, std::string actor_type,
                                                    std::string actor_id, std::string action,
                                                    std::vector<api::Value> resources,
                                                    std::vector<api::facts::Fact> context_facts);
// GET /api/inspect?query.type=…&query.id=….
Result<std::vector<api::facts::Fact>> inspect(const ApiClient& client, const api::Value& object);

// ---- local authorization: the answer is SQL ----
//
// The data-binding text is sent byte for byte; in every log event and error text its connection-string
// secrets are hidden.

Result<std::string> authorize_local(const ApiClient& client, std::string actor_type, std::string actor_id,
                                    std::string action, std::string resource_type, std::string resource_id,
                                    std::vector<api::facts::Fact> context_facts, std::string data_bindings);
Result<std::string> actions_local(const ApiClient& client, std::string actor_type, std::string actor_id,
                                  std::string resource_type, std::string resource_id,
                                  std::vector<api::facts::Fact> context_facts, std::string data_bindings);
Result<std::string> list_local(const ApiClient& client, std::string actor_type, std::string actor_id,
                               std::string action, std::string resource_type,
                               std::vector<api::facts::Fact> context_facts, std::string column,
                               std::string data_bindings);

// ---- policy ----

// GET /api/policy.
Result<api::GetPolicyResult> get_policy(const ApiClient& client);

} // namespace cli::client::vek_api_impl

/*
 * Turns each operation of the service's API into one HTTP call and its JSON answer into plain
 * values. The functions build a request value, send it through get or post and decode the body,
 * while a failure on the way comes back as text in the error side of Result. Questions about
 * permissions are also logged before they are sent. The local variants share post_local, which
 * keeps connection secrets out of logs and error texts. No state is kept here; the ApiClient
 * passed in carries everything a call needs.
 */
#include "cli/client/vek_api_impl.hpp"

#include <utility>

#include <fmt/core.h>

#include <api/json.hpp>
#include <api/requests.hpp>

#include "cli/client/decoders.hpp"
#include "cli/client/redact.hpp"
#include "http_log.hpp"

namespace cli::client::vek_api_impl {

// The bodies of /api/query and /api/bulk: nothing but the wire shape.
struct QueryRequest {
    api::facts::Fact fact;
    std::vector<api::facts::Fact> context_facts;
};

struct BulkRequest {
    // Named differently from its JSON key because "delete" is a reserved word in C++; the codec
    // below maps one to the other.
    std::vector<api::facts::Fact> delete_facts;
    std::vector<api::facts::Fact> tell;
};

} // namespace cli::client::vek_api_impl

namespace api::json {
// The specialisations have to sit in api::json and be declared before post first encodes these
// types, which is why the surrounding namespace is closed and opened again around them.
template <>
struct Codec<cli::client::vek_api_impl::QueryRequest> : RecordCodec<cli::client::vek_api_impl::QueryRequest> {
    using R = cli::client::vek_api_impl::QueryRequest;
    // The quoted field names are the keys on the wire: renaming a member is harmless as long as
    // its string stays the same.
    static constexpr auto descriptor =
        record<R>("struct QueryRequest", field("fact", &R::fact), field("context_facts", &R::context_facts));
};
template <>
struct Codec<cli::client::vek_api_impl::BulkRequest> : RecordCodec<cli::client::vek_api_impl::BulkRequest> {
    using R = cli::client::vek_api_impl::BulkRequest;
    static constexpr auto descriptor =
        record<R>("struct BulkRequest", field("delete", &R::delete_facts), field("tell", &R::tell));
};
} // namespace api::json

namespace cli::client::vek_api_impl {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// A value without an id is a wildcard; authorize refuses such an actor or resource with these
// texts.
constexpr std::string_view kActorWildcard = "actor can not be a wildcard";
constexpr std::string_view kResourceWildcard = "resource can not be a wildcard";

// Used wherever an answer cannot be decoded, so that such failures have the same layout whichever
// function reports them.
std::string decode_error(const HttpError& error) {
    return error.chain_text();
}

// "Authorizing: " and the request in its multi-line debug form, built only when the event is shown.
template <class T> void log_question(http_log::Level level, const T& request) {
    if (http_log::enabled(level, http_log::kEndpointsTarget))
        http_log::emit(level, http_log::kEndpointsTarget, "Authorizing: " + api::json::debug_string(request));
}

// For answers whose whole body is one JSON value of type T. The error is already flattened to text
// here, so callers pass it on unchanged.
template <class T> Result<T> decode(const Response& response) {
    auto decoded = json_body<T>(response);
    if (!decoded)
        return std::unexpected(decode_error(decoded.error()));
    return std::move(*decoded);
}

// Sends the body as JSON and reduces a failed call to its text, so the public functions need only
// forward one kind of error.
template <class Body>
Result<Response> post(const ApiClient& client, std::string_view path, const Body& body) {
    auto response = client.post_json(path, body, true);
    if (!response)
        return std::unexpected(std::move(response.error().text));
    return std::move(*response);
}

// The counterpart of post for reading: the parameters go into the query string in the order given.
Result<Response> get(const ApiClient& client, std::string_view path, const Params& params) {
    auto response = client.get_with_query(path, params);
    if (!response)
        return std::unexpected(std::move(response.error().text));
    return std::move(*response);
}

// Takes the Result itself rather than a Response, so a call can be nested directly in it; a failed
// call passes through with its text untouched.
Result<std::vector<api::facts::Fact>> facts_of(Result<Response> response) {
    if (!response)
        return std::unexpected(std::move(response.error()));
    auto facts = read_facts_response(*response);
    if (!facts)
        return std::unexpected(decode_error(facts.error()));
    return std::move(*facts);
}

// A local question: its log form and its errors never show connection-string secrets, while the body
// sent keeps the configuration text exactly as read.
template <class Body, class Answer>
Result<std::string> post_local(const ApiClient& client, std::string_view path, const Body& body) {
    // Body needs a data_bindings member and Answer an sql member. Only the copy is redacted; both
    // go to the client, which sends the original and shows the copy.
    Body shown = body;
    shown.data_bindings = redact_connection_secrets(body.data_bindings);
    log_question(http_log::Level::Trace, shown);
    auto response = client.post_json_shown_as(path, body, shown, true);
    // An error text may repeat part of the configuration that was sent, so it is redacted as well.
    if (!response)
        return std::unexpected(redact_connection_secrets(response.error().text));
    // The same applies to decoding, whose message could quote the answer. The SQL of a successful
    // answer is returned as it came.
    auto answer = decode<Answer>(*response);
    if (!answer)
        return std::unexpected(redact_connection_secrets(answer.error()));
    return std::move(answer->sql);
}

} // namespace

// Calls visit for each fact while the array is still being parsed, and returns how many there
// were. If the third of three facts is malformed, visit has already received two when the error is
// returned, so a visitor must not treat its facts as complete until the call succeeds.
Result<std::size_t> get_facts_each(const ApiClient& client, std::optional<std::string> predicate,
                                   std::vector<api::Value> args, std::optional<std::uint32_t> limit,
                                   const std::function<void(api::facts::Fact&&)>& visit) {
    Params params;
    if (predicate)
        params.emplace_back("predicate", std::move(*predicate));
    // The position is part of the parameter name, so a full wildcard sends nothing yet keeps its
    // place: User:bob, a wildcard and a bare type Repo give args.0.type, args.0.id and
    // args.2.type.
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (args[k].type)
            params.emplace_back(fmt::format("args.{}.type", k), std::move(*args[k].type));
        if (args[k].id)
            params.emplace_back(fmt::format("args.{}.id", k), std::move(*args[k].id));
    }
    // Without a limit the parameter is left out, and the service decides how much to return.
    if (limit)
        params.emplace_back("limit", std::to_string(*limit));
    auto response = get(client, "/api/facts", params);
    if (!response)
        return std::unexpected(std::move(response.error()));

    // The answer is a JSON array of facts, read element by element.
    std::size_t count = 0;
    auto status = api::json::detail::decode_text(response->body, false, [&](api::json::Source& s) {
        return s.read_seq("a sequence", [&](api::json::SeqAccess& seq) -> api::json::Status {
            for (;;) {
                // Three outcomes: an error, a null pointer at the end of the array, or an element
                // to decode. Returning an error status from here stops the parse.
                auto element = seq.next();
                if (!element)
                    return std::unexpected(std::move(element.error()));
                if (*element == nullptr)
                    return {};
                // A new object for each element, so no field survives from the previous fact and
                // visit may move it away.
                api::facts::Fact fact;
                if (auto st = api::json::Codec<api::facts::Fact>::decode(**element, fact); !st)
                    return st;
                ++count;
                visit(std::move(fact));
            }
        });
    });
    // Wrapped as a decode error so that the text matches what decode gives for other answers.
    if (!status)
        return std::unexpected(decode_error(HttpError::decode().caused_by(status.error().to_string())));
    return count;
}

Result<std::vector<api::facts::Fact>> get_facts(const ApiClient& client, std::optional<std::string> predicate,
                                                std::vector<api::Value> args,
                                                std::optional<std::uint32_t> limit) {
    // Collects through get_facts_each. On an error the facts gathered so far are dropped, so the
    // caller gets the full list or none.
    std::vector<api::facts::Fact> facts;
    auto count = get_facts_each(client, std::move(predicate), std::move(args), limit,
                                [&](api::facts::Fact&& fact) { facts.push_back(std::move(fact)); });
    if (!count)
        return std::unexpected(std::move(count.error()));
    return facts;
}

// Success means the call itself succeeded; the body of the answer is not looked at.
Result<void> post_fact(const ApiClient& client, const api::facts::Fact& fact) {
    auto response = post(client, "/api/facts", fact);
    if (!response)
        return std::unexpected(std::move(response.error()));
    return {};
}

Result<void> clear_data(const ApiClient& client) {
    // There is nothing to say in the body, but post needs a value to encode, so an empty optional
    // is passed.
    auto response = post(client, "/api/clear_data", std::optional<bool>{});
    if (!response)
        return std::unexpected(std::move(response.error()));
    return {};
}

Result<std::vector<api::facts::Fact>> post_query(const ApiClient& client, std::string predicate,
                                                 std::vector<api::Value> args,
                                                 std::vector<api::facts::Fact> context_facts) {
    // Catches a forgotten rule name before anything is sent: "User:bob" contains a colon and "_"
    // is a wildcard, so either was probably meant as an argument.
    if (predicate.find(':') != std::string::npos || predicate == "_")
        return std::unexpected(fmt::format("First argument to query looks like a variable, '{}', it should "
                                           "be a rule name eg `query allow _ _ _`.",
                                           predicate));
    // The inner braces build the fact, predicate first and then its arguments; the context facts
    // follow as the second member.
    QueryRequest request{{std::move(predicate), std::move(args)}, std::move(context_facts)};
    auto response = post(client, "/api/query", request);
    if (!response)
        return std::unexpected(std::move(response.error()));
    auto answer = decode<api::QueryResultDeprecated>(*response);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return std::move(answer->results);
}

// Deletes a single fact: it goes into delete_facts, while tell stays empty.
Result<void> post_bulk(const ApiClient& client, api::facts::Fact fact) {
    BulkRequest request;
    request.delete_facts.push_back(std::move(fact));
    auto response = post(client, "/api/bulk", request);
    if (!response)
        return std::unexpected(std::move(response.error()));
    return {};
}

Result<bool> authorize(const ApiClient& client, const api::Value& actor, const std::string& action,
                       const api::Value& resource, std::vector<api::facts::Fact> context_facts) {
    // Both ids are checked before the request is built, which makes the dereferences below valid.
    // A missing type does not stop the call.
    if (!actor.id)
        return std::unexpected(std::string(kActorWildcard));
    if (!resource.id)
        return std::unexpected(std::string(kResourceWildcard));
    api::AuthorizeQuery query{actor.type.value_or(""),    *actor.id,    action,
                              resource.type.value_or(""), *resource.id, std::move(context_facts)};
    // Logged at Trace, while list, actions and authorize_resources log at Debug.
    log_question(http_log::Level::Trace, query);
    auto response = post(client, "/api/authorize", query);
    if (!response)
        return std::unexpected(std::move(response.error()));
    auto answer = decode<api::AuthorizeResult>(*response);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    // A denial is a normal result, false; the error side is kept for calls that failed, so callers
    // must test the two separately.
    return answer->allowed;
}

Result<std::vector<std::string>> list(const ApiClient& client, std::string actor_type, std::string actor_id,
                                      std::string action, std::string resource_type,
                                      std::vector<api::facts::Fact> context_facts) {
    // Members are filled by position. The last two are left unset because list takes no arguments
    // for them.
    api::ListQuery query{
        std::move(actor_type),    std::move(actor_id), std::move(action), std::move(resource_type),
        std::move(context_facts), std::nullopt,        std::nullopt};
    log_question(http_log::Level::Debug, query);
    auto response = post(client, "/api/list", query);
    if (!response)
        return std::unexpected(std::move(response.error()));
    auto answer = decode<api::ListResult>(*response);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return std::move(answer->results);
}

Result<std::vector<std::string>> actions(const ApiClient& client, std::string actor_type,
                                         std::string actor_id, std::string resource_type,
                                         std::string resource_id,
                                         std::vector<api::facts::Fact> context_facts) {
    // Four strings in a row are matched by position alone, so a swapped pair would still compile;
    // keep this order in step with the declaration of ActionsQuery.
    api::ActionsQuery query{std::move(actor_type), std::move(actor_id), std::move(resource_type),
                            std::move(resource_id), std::move(context_facts)};
    log_question(http_log::Level::Debug, query);
    auto response = post(client, "/api/actions", query);
    if (!response)
        return std::unexpected(std::move(response.error()));
    auto answer = decode<api::ActionsResult>(*response);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return std::move(answer->results);
}

Result<std::vector<api::Value>> authorize_resources(const ApiClient& client, std::string actor_type,
                                                    std::string actor_id, std::string action,
                                                    std::vector<api::Value> resources,
                                                    std::vector<api::facts::Fact> context_facts) {
    // The whole resource list goes out in one request, and the answer is again a list of values
    // rather than one verdict per entry.
    api::AuthorizeResourcesQuery query{std::move(actor_type), std::move(actor_id), std::move(action),
                                       std::move(resources), std::move(context_facts)};
    log_question(http_log::Level::Debug, query);
    auto response = post(client, "/api/authorize_resources", query);
    if (!response)
        return std::unexpected(std::move(response.error()));
    auto answer = decode<api::AuthorizeResourcesResult>(*response);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return std::move(answer->results);
}

// Type and id are independent: each is sent only if present, so an object with just a type gives
// the single parameter query.type. The values are copied because the object belongs to the caller.
Result<std::vector<api::facts::Fact>> inspect(const ApiClient& client, const api::Value& object) {
    Params params;
    if (object.type)
        params.emplace_back("query.type", *object.type);
    if (object.id)
        params.emplace_back("query.id", *object.id);
    return facts_of(get(client, "/api/inspect", params));
}

Result<std::string> authorize_local(const ApiClient& client, std::string actor_type, std::string actor_id,
                                    std::string action, std::string resource_type, std::string resource_id,
                                    std::vector<api::facts::Fact> context_facts, std::string data_bindings) {
    // The nested braces fill the ordinary authorize question, and the data bindings follow as the
    // extra member that post_local redacts for display. The answer is SQL text, not a decision.
    api::LocalAuthQuery body{{std::move(actor_type), std::move(actor_id), std::move(action),
                              std::move(resource_type), std::move(resource_id), std::move(context_facts)},
                             std::move(data_bindings)};
    return post_local<api::LocalAuthQuery, api::LocalAuthResult>(client, "/api/authorize_query", body);
}

Result<std::string> actions_local(const ApiClient& client, std::string actor_type, std::string actor_id,
                                  std::string resource_type, std::string resource_id,
                                  std::vector<api::facts::Fact> context_facts, std::string data_bindings) {
    api::LocalActionsQuery body{{std::move(actor_type), std::move(actor_id), std::move(resource_type),
                                 std::move(resource_id), std::move(context_facts)},
                                std::move(data_bindings)};
    // The answer has the same shape as that of authorize_local, hence LocalAuthResult here too.
    return post_local<api::LocalActionsQuery, api::LocalAuthResult>(client, "/api/actions_query", body);
}

Result<std::string> list_local(const ApiClient& client, std::string actor_type, std::string actor_id,
                               std::string action, std::string resource_type,
                               std::vector<api::facts::Fact> context_facts, std::string column,
                               std::string data_bindings) {
    // The inner braces match the query in list, with the same two members unset; column and data
    // bindings come after it. Both are strings, so their order matters.
    api::LocalListQuery body{{std::move(actor_type), std::move(actor_id), std::move(action),
                              std::move(resource_type), std::move(context_facts), std::nullopt, std::nullopt},
                             std::move(column),
                             std::move(data_bindings)};
    return post_local<api::LocalListQuery, api::LocalListResult>(client, "/api/list_query", body);
}

// The empty braces mean no query parameters. Since decode yields the same Result type, its value
// or error is returned directly.
Result<api::GetPolicyResult> get_policy(const ApiClient& client) {
    auto response = get(client, "/api/policy", {});
    if (!response)
        return std::unexpected(std::move(response.error()));
    return decode<api::GetPolicyResult>(*response);
}

} // namespace cli::client::vek_api_impl

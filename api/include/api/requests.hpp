// The request bodies the client sends to the service: authorization questions, their local
// (SQL-answered) forms, and policy texts.
#pragma once

#include "api/facts.hpp"
#include "api/json.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace api {

// Why policy files could not be read: the path and the operating system's error.
struct PolicyReadError {
    std::string path;
    std::error_code code;
    // The system's message and error number, e.g. "No such file or directory (os error 2)"; a file that
    // is not UTF-8 gives "stream did not contain valid UTF-8".
    std::string to_string() const;
};

// One policy text as the service receives it.
struct Policy {
    std::optional<std::string> filename;
    std::string src;

    // One path: that file's text under the path as given. Any other number: "combined.zarn" holding
    // "### {path}\n\n{text}" per file, joined with "\n\n". Stops at the first unreadable file.
    // At most `max_bytes` + 1 bytes of file text are read in all, whatever the files are (an endless
    // device or pipe too): past `max_bytes` the text is cut there plus one byte, unchecked as UTF-8, so a
    // size check of the text still sees that it is too large.
    static std::expected<Policy, PolicyReadError>
    from_files(const std::vector<std::string>& paths,
               std::size_t max_bytes = std::numeric_limits<std::size_t>::max() - 1);

    friend bool operator==(const Policy&, const Policy&) = default;
};

inline constexpr std::string_view kCombinedPolicyName = "combined.zarn";

struct AuthorizeQuery {
    std::string actor_type;
    std::string actor_id;
    std::string action;
    std::string resource_type;
    std::string resource_id;
    std::vector<facts::Fact> context_facts;
    bool explain = false;
    bool include_all_facts = false;
    friend bool operator==(const AuthorizeQuery&, const AuthorizeQuery&) = default;
};

struct ListQuery {
    std::string actor_type;
    std::string actor_id;
    std::string action;
    std::string resource_type;
    std::vector<facts::Fact> context_facts;
    std::optional<std::uint64_t> page_size;
    std::optional<std::string> page_token;
    friend bool operator==(const ListQuery&, const ListQuery&) = default;
};

struct ActionsQuery {
    std::string actor_type;
    std::string actor_id;
    std::string resource_type;
    std::string resource_id;
    std::vector<facts::Fact> context_facts;
    friend bool operator==(const ActionsQuery&, const ActionsQuery&) = default;
};

struct AuthorizeResourcesQuery {
    std::string actor_type;
    std::string actor_id;
    std::string action;
    std::vector<Value> resources;
    std::vector<facts::Fact> context_facts;
    friend bool operator==(const AuthorizeResourcesQuery&, const AuthorizeResourcesQuery&) = default;
};

// Local questions carry the data-binding configuration text unchanged.
struct LocalAuthQuery {
    AuthorizeQuery query;
    std::string data_bindings;
    friend bool operator==(const LocalAuthQuery&, const LocalAuthQuery&) = default;
};

struct LocalListQuery {
    ListQuery query;
    std::string column;
    std::string data_bindings;
    friend bool operator==(const LocalListQuery&, const LocalListQuery&) = default;
};

struct LocalActionsQuery {
    ActionsQuery query;
    std::string data_bindings;
    friend bool operator==(const LocalActionsQuery&, const LocalActionsQuery&) = default;
};

} // namespace api

namespace api::json {

template <> struct Codec<api::Policy> : RecordCodec<api::Policy> {
    static constexpr auto descriptor = record<api::Policy>(
        "struct Policy", field("filename", &api::Policy::filename), field("src", &api::Policy::src));
};
template <> struct Codec<api::AuthorizeQuery> : RecordCodec<api::AuthorizeQuery> {
    using Q = api::AuthorizeQuery;
    static constexpr auto descriptor = record<Q>(
        "struct AuthorizeQuery", field("actor_type", &Q::actor_type), field("actor_id", &Q::actor_id),
        field("action", &Q::action), field("resource_type", &Q::resource_type),
        field("resource_id", &Q::resource_id), field("context_facts", &Q::context_facts),
        field("explain", &Q::explain), field("include_all_facts", &Q::include_all_facts));
};
template <> struct Codec<api::ListQuery> : RecordCodec<api::ListQuery> {
    using Q = api::ListQuery;
    static constexpr auto descriptor =
        record<Q>("struct ListQuery", field("actor_type", &Q::actor_type), field("actor_id", &Q::actor_id),
                  field("action", &Q::action), field("resource_type", &Q::resource_type),
                  field("context_facts", &Q::context_facts), field("page_size", &Q::page_size),
                  field("page_token", &Q::page_token));
};
template <> struct Codec<api::ActionsQuery> : RecordCodec<api::ActionsQuery> {
    using Q = api::ActionsQuery;
    static constexpr auto descriptor =
        record<Q>("struct ActionsQuery", field("actor_type", &Q::actor_type), field("actor_id", &Q::actor_id),
                  field("resource_type", &Q::resource_type), field("resource_id", &Q::resource_id),
                  field("context_facts", &Q::context_facts));
};
template <> struct Codec<api::AuthorizeResourcesQuery> : RecordCodec<api::AuthorizeResourcesQuery> {
    using Q = api::AuthorizeResourcesQuery;
    static constexpr auto descriptor =
        record<Q>("struct AuthorizeResourcesQuery", field("actor_type", &Q::actor_type),
                  field("actor_id", &Q::actor_id), field("action", &Q::action),
                  field("resources", &Q::resources), field("context_facts", &Q::context_facts));
};
template <> struct Codec<api::LocalAuthQuery> : RecordCodec<api::LocalAuthQuery> {
    using Q = api::LocalAuthQuery;
    static constexpr auto descriptor = record<Q>("struct LocalAuthQuery", field("query", &Q::query),
                                                 field("data_bindings", &Q::data_bindings));
};
template <> struct Codec<api::LocalListQuery> : RecordCodec<api::LocalListQuery> {
    using Q = api::LocalListQuery;
    static constexpr auto descriptor =
        record<Q>("struct LocalListQuery", field("query", &Q::query), field("column", &Q::column),
                  field("data_bindings", &Q::data_bindings));
};
template <> struct Codec<api::LocalActionsQuery> : RecordCodec<api::LocalActionsQuery> {
    using Q = api::LocalActionsQuery;
    static constexpr auto descriptor = record<Q>("struct LocalActionsQuery", field("query", &Q::query),
                                                 field("data_bindings", &Q::data_bindings));
};

} // namespace api::json

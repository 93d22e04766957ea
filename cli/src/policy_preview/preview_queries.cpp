/*
 * Validates manifest query bodies and converts them to the request types of the service.
 * preview_queries drives the run: check_names looks at the manifest first, then each entry goes
 * through checked_preview_query, which visits the variant to pick the matching check overload and
 * calls to_preview_query only when no error comes back. The checks yield plain text, to which
 * preview_queries adds the entry's position and name. The first error ends the run, and entries
 * converted before it are discarded.
 */
#include "policy_preview/preview_queries.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace cli::policy_preview::manifest_parser {
namespace {

// Splits a flat list into head and arguments: {"can_read", "u", "d"} gives "can_read" and {"u",
// "d"}. An empty list returns a default RuleCall, because front() and begin() + 1 need an element
// and to_preview_query can be called without the checks.
api::query::RuleCall split_call(const std::vector<std::string>& call) {
    if (call.empty())
        return {};
    return {call.front(), std::vector<std::string>(call.begin() + 1, call.end())};
}

// Whether nothing but white space (in Unicode's sense) remains once the ends
// are trimmed.
bool blank(std::string_view text) {
    std::size_t i = 0;
    // An empty text never enters the loop and so counts as blank.
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = b0 < 0x80           ? 1
                          : (b0 >> 5) == 0x6  ? 2
                          : (b0 >> 4) == 0xE  ? 3
                          : (b0 >> 3) == 0x1E ? 4
                                              : 0;
        // A byte that starts no sequence, or a sequence cut off by the end of the text, is not
        // white space, so the text counts as filled. The length test also keeps the reads below
        // inside the text.
        if (len == 0 || i + len > text.size())
            return false;
        // The lead byte gives its low bits and each following byte adds six more: C2 A0 becomes
        // (0x02 << 6) | 0x20 = 0xA0, the no-break space.
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
                           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202F || cp == 0x205F || cp == 0x3000;
        if (!space)
            return false;
        i += len;
    }
    return true;
}

// Pairs the field name used in the error with a pointer to the query's own string. Nothing is
// copied, so the query must outlive the list.
struct Named {
    std::string_view name;
    const std::string* value;
};

// Fields are tried in the order given, so that order decides which one is reported when several
// are blank.
std::optional<std::string> first_empty(std::initializer_list<Named> fields) {
    for (const auto& field : fields) {
        if (blank(*field.value))
            return fmt::format("{} cannot be empty", field.name);
    }
    return std::nullopt;
}

std::optional<std::string> check(const ManifestListQuery& q) {
    return first_empty({{"actor_type", &q.actor_type},
                        {"actor_id", &q.actor_id},
                        {"action", &q.action},
                        {"resource_type", &q.resource_type}});
}

std::optional<std::string> check(const ManifestAuthorizeQuery& q) {
    return first_empty({{"actor_type", &q.actor_type},
                        {"actor_id", &q.actor_id},
                        {"action", &q.action},
                        {"resource_type", &q.resource_type},
                        {"resource_id", &q.resource_id}});
}

std::optional<std::string> check(const ManifestActionsQuery& q) {
    return first_empty({{"actor_type", &q.actor_type},
                        {"actor_id", &q.actor_id},
                        {"resource_type", &q.resource_type},
                        {"resource_id", &q.resource_id}});
}

// The shape of the predicate and of the calls is settled before variables are looked up, so an
// empty call is reported ahead of an undefined variable, even one in the predicate.
std::optional<std::string> check(const ManifestEvaluateQuery& q) {
    if (q.predicate.empty())
        return std::string("predicate must have at least one element (the predicate name)");
    for (std::size_t i = 0; i < q.calls.size(); ++i) {
        if (q.calls[i].empty())
            return fmt::format("call at index {} must have at least one element (the predicate name)", i);
    }
    auto undefined = [&](const std::vector<std::string>& call) -> std::optional<std::string> {
        // Element 0 is the predicate name; only the elements after it are variables. A list of one
        // element therefore passes with no constraints at all.
        for (std::size_t i = 1; i < call.size(); ++i) {
            if (!q.constraints.contains(call[i]))
                return fmt::format(
                    "variable '{}' is used in predicate or calls but not defined in constraints", call[i]);
        }
        return std::nullopt;
    };
    if (auto error = undefined(q.predicate))
        return error;
    for (const auto& call : q.calls) {
        if (auto error = undefined(call))
            return error;
    }
    return std::nullopt;
}

} // namespace

// Runs no checks itself. The last branch takes whatever alternative the first three do not name,
// so a new kind of query needs its own branch here as well as a check overload.
api::PreviewQuery to_preview_query(const ManifestQuery& query) {
    return std::visit(
        [](const auto& q) -> api::PreviewQuery {
            using Q = std::remove_cvref_t<decltype(q)>;
            if constexpr (std::is_same_v<Q, ManifestListQuery>) {
                api::ListQuery list;
                list.actor_type = q.actor_type;
                list.actor_id = q.actor_id;
                list.action = q.action;
                list.resource_type = q.resource_type;
                return {std::move(list)};
            } else if constexpr (std::is_same_v<Q, ManifestAuthorizeQuery>) {
                api::AuthorizeQuery authorize;
                authorize.actor_type = q.actor_type;
                authorize.actor_id = q.actor_id;
                authorize.action = q.action;
                authorize.resource_type = q.resource_type;
                authorize.resource_id = q.resource_id;
                return {std::move(authorize)};
            } else if constexpr (std::is_same_v<Q, ManifestActionsQuery>) {
                api::ActionsQuery actions;
                actions.actor_type = q.actor_type;
                actions.actor_id = q.actor_id;
                actions.resource_type = q.resource_type;
                actions.resource_id = q.resource_id;
                return {std::move(actions)};
            } else {
                api::query::Query evaluate;
                evaluate.predicate = split_call(q.predicate);
                evaluate.calls.reserve(q.calls.size());
                for (const auto& call : q.calls)
                    evaluate.calls.push_back(split_call(call));
                for (const auto& [variable, entry] : q.constraints)
                    evaluate.constraints.emplace(variable, api::query::Constraint{entry.type, entry.ids});
                return {std::move(evaluate)};
            }
        },
        query);
}

std::expected<api::PreviewQuery, std::string> checked_preview_query(const ManifestQuery& query) {
    if (auto error = std::visit([](const auto& q) { return check(q); }, query))
        return std::unexpected(std::move(*error));
    return to_preview_query(query);
}

std::expected<std::vector<NamedPreviewQuery>, ManifestError> preview_queries(const QueryManifest& manifest) {
    // Names are checked over the whole manifest before any body, so a bad name late in the file is
    // reported ahead of a bad body near its start. Reading *entry.name below relies on this step
    // having refused entries without a name.
    const std::optional<ManifestError> name_error = check_names(manifest);
    if (name_error)
        return std::unexpected(*name_error);
    std::vector<NamedPreviewQuery> queries;
    queries.reserve(manifest.queries.size());
    for (std::size_t index = 0; index < manifest.queries.size(); ++index) {
        const auto& entry = manifest.queries[index];
        auto query = checked_preview_query(entry.query);
        // The index in the error counts from 0.
        if (!query)
            return std::unexpected(ManifestError(InvalidQuery{index, entry.name, std::move(query.error())}));
        queries.push_back({*entry.name, std::move(*query)});
    }
    return queries;
}

} // namespace cli::policy_preview::manifest_parser

#include "api/preview.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

namespace api {
namespace {

constexpr std::array<std::string_view, 4> kQueryKinds = {"actions", "authorize", "evaluate_query", "list"};

} // namespace

std::string_view PreviewQuery::query_type() const {
    return kQueryKinds[value.index()];
}

std::string format_ms(std::uint64_t milliseconds) {
    return fmt::format("{}ms", milliseconds);
}

} // namespace api

namespace api::json {
namespace {

constexpr std::array<std::string_view, 4> kResultKinds = {"actions", "authorize", "evaluate_query", "list"};
constexpr std::array<std::string_view, 3> kRunResults = {"Success", "Timeout", "Skipped"};
constexpr std::array<std::string_view, 3> kRunResultFields = {"result", "error", "error"};
constexpr std::array<std::string_view, 3> kRunResultNames = {"struct variant PreviewQueryRunResult::Success",
                                                             "struct variant PreviewQueryRunResult::Timeout",
                                                             "struct variant PreviewQueryRunResult::Skipped"};

// The members of a record without its braces, for records spread into a
// tagged object.
template <class T, class... M> void encode_members(Writer& w, const T& v, const Record<T, M...>& r) {
    std::apply(
        [&](const auto&... f) {
            ((w.key(f.key), Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::encode(w, v.*(f.member))),
             ...);
        },
        r.fields);
}

// The members of an evaluated query, without its braces.
void encode_query_members(Writer& w, const api::query::Query& v) {
    w.key("predicate");
    Codec<api::query::RuleCall>::encode(w, v.predicate);
    w.key("calls");
    Codec<std::vector<api::query::RuleCall>>::encode(w, v.calls);
    // The map has no order of its own; sorting by variable keeps the body stable.
    std::vector<const std::pair<const std::string, api::query::Constraint>*> constraints;
    constraints.reserve(v.constraints.size());
    for (const auto& entry : v.constraints)
        constraints.push_back(&entry);
    std::sort(constraints.begin(), constraints.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.key("constraints");
    w.begin_object();
    for (const auto* entry : constraints) {
        w.key(entry->first);
        Codec<api::query::Constraint>::encode(w, entry->second);
    }
    w.end_object();
    w.key("context_facts");
    Codec<std::vector<api::facts::ConcreteFact>>::encode(w, v.context_facts);
}

// Decodes the record held by an internally tagged value from what remained
// once the tag was taken out.
template <class T> Status decode_held(const Content& rest, T& out) {
    ContentSource source(rest, rest.root(), Source::Mode::Content);
    return Codec<T>::decode(source, out);
}

} // namespace

void Codec<api::query::Query>::encode(Writer& w, const api::query::Query& v) {
    w.begin_object();
    encode_query_members(w, v);
    w.end_object();
}

void Codec<api::PreviewQuery>::encode(Writer& w, const api::PreviewQuery& v) {
    w.begin_object();
    w.key("query_type");
    w.string(v.query_type());
    std::visit(
        [&](const auto& held) {
            using Held = std::remove_cvref_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, api::query::Query>) {
                encode_query_members(w, held);
            } else {
                encode_members(w, held, Codec<Held>::descriptor);
            }
        },
        v.value);
    w.end_object();
}

void Codec<api::PolicyPreviewRequest>::encode(Writer& w, const api::PolicyPreviewRequest& v) {
    w.begin_object();
    w.key("candidate_policy");
    w.string(v.candidate_policy);
    w.key("queries");
    Codec<std::vector<api::PreviewQuery>>::encode(w, v.queries);
    w.key("query_timeout_ms");
    Codec<std::optional<std::uint32_t>>::encode(w, v.query_timeout_ms);
    w.end_object();
}

Status Codec<api::PreviewResult>::decode(Source& s, api::PreviewResult& out) {
    std::size_t kind = 0;
    Content rest;
    if (auto st = read_internally_tagged(s, "query_type", "internally tagged enum PreviewResult",
                                         kResultKinds, kind, rest);
        !st)
        return st;
    switch (kind) {
    case 0: {
        api::ActionsResult held;
        if (auto st = decode_held(rest, held); !st)
            return st;
        out.value = std::move(held);
        return {};
    }
    case 1: {
        api::AuthorizeResult held;
        if (auto st = decode_held(rest, held); !st)
            return st;
        out.value = std::move(held);
        return {};
    }
    case 2: {
        api::query::QueryResult held;
        if (auto st = decode_held(rest, held); !st)
            return st;
        out.value = std::move(held);
        return {};
    }
    default: {
        api::ListResult held;
        if (auto st = decode_held(rest, held); !st)
            return st;
        out.value = std::move(held);
        return {};
    }
    }
}

Status Codec<api::PreviewQueryRunResult>::decode(Source& s, api::PreviewQueryRunResult& out) {
    return s.read_enum(kRunResults, [&](std::size_t variant, VariantAccess& access) -> Status {
        const std::string_view key = kRunResultFields[variant];
        const std::string_view expecting = kRunResultNames[variant];
        api::PreviewResult result;
        std::string error;
        auto read_field = [&](Source& value) -> Status {
            return variant == 0 ? Codec<api::PreviewResult>::decode(value, result)
                                : Codec<std::string>::decode(value, error);
        };
        auto seq_body = [&](SeqAccess& elements) -> Status {
            auto first = elements.next();
            if (!first)
                return std::unexpected(std::move(first.error()));
            if (!*first)
                return std::unexpected(msg::invalid_length(0, msg::with_elements(expecting, 1)));
            return read_field(**first);
        };
        auto map_body = [&](MapAccess& members) -> Status {
            bool seen = false;
            for (;;) {
                auto name = members.next_key();
                if (!name)
                    return std::unexpected(std::move(name.error()));
                if (!*name)
                    break;
                const bool ours = **name == key;
                auto value = members.value();
                if (!value)
                    return std::unexpected(std::move(value.error()));
                if (!ours) {
                    if (auto st = (*value)->skip(); !st)
                        return st;
                    continue;
                }
                if (seen)
                    return std::unexpected(msg::duplicate_field(key));
                seen = true;
                if (auto st = read_field(**value); !st)
                    return st;
            }
            if (!seen)
                return std::unexpected(msg::missing_field(key));
            return {};
        };
        // The bodies are referred to, not copied: they must outlive the call.
        const SeqBody seq = seq_body;
        const MapBody map = map_body;
        if (auto st = access.struct_variant(expecting, &seq, &map); !st)
            return st;
        switch (variant) {
        case 0:
            out.value = api::PreviewQueryRunResult::Success{std::move(result)};
            break;
        case 1:
            out.value = api::PreviewQueryRunResult::Timeout{std::move(error)};
            break;
        default:
            out.value = api::PreviewQueryRunResult::Skipped{std::move(error)};
        }
        return {};
    });
}

} // namespace api::json

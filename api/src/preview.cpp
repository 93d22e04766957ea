/*
 * Names the kinds of preview query, formats durations, and decodes preview results from JSON. A
 * run result is decoded by choosing its variant and then reading that variant's single field,
 * given either by position or by name. For a success, that field goes on to the PreviewResult
 * decoder, which takes out the "query_type" tag, keeps the remaining members, and decodes the
 * matching record from them. Errors are returned as a Status at the first failure, and the output
 * is assigned only once decoding has succeeded.
 */
#include "api/preview.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

namespace api {
namespace {

// Indexed by the position of the alternative held in PreviewQuery::value, so the order here has to
// follow that variant; index 1 yields "authorize".
constexpr std::array<std::string_view, 4> kQueryKinds = {"actions", "authorize", "evaluate_query", "list"};

} // namespace

std::string_view PreviewQuery::query_type() const {
    return kQueryKinds[value.index()];
}

// No change of unit or rounding: 1500 gives "1500ms".
std::string format_ms(std::uint64_t milliseconds) {
    return fmt::format("{}ms", milliseconds);
}

} // namespace api

namespace api::json {
namespace {

// The position of a name is the case number in the PreviewResult decoder. A name added here
// without its own case would fall into the default and be decoded as a list.
constexpr std::array<std::string_view, 4> kResultKinds = {"actions", "authorize", "evaluate_query", "list"};
// This array and the next two are parallel, indexed by variant number: 1 is Timeout, whose field
// is "error". Reorder them together, along with the switch that builds the variant.
constexpr std::array<std::string_view, 3> kRunResults = {"Success", "Timeout", "Skipped"};
constexpr std::array<std::string_view, 3> kRunResultFields = {"result", "error", "error"};
constexpr std::array<std::string_view, 3> kRunResultNames = {"struct variant PreviewQueryRunResult::Success",
                                                             "struct variant PreviewQueryRunResult::Timeout",
                                                             "struct variant PreviewQueryRunResult::Skipped"};

// Decodes the record held by an internally tagged value from what remained
// once the tag was taken out.
template <class T> Status decode_held(const Content& rest, T& out) {
    ContentSource source(rest, rest.root(), Source::Mode::Content);
    return Codec<T>::decode(source, out);
}

} // namespace

namespace detail {

// Gives the entries in key order, as an unordered_map iterates in no particular order. The
// pointers refer to the map's own entries, so the map must outlive the result and the entries must
// not be erased. Keys are unique, so the sort has no ties to settle.
std::vector<const std::pair<const std::string, api::query::Constraint>*>
sorted_constraints(const std::unordered_map<std::string, api::query::Constraint>& constraints) {
    std::vector<const std::pair<const std::string, api::query::Constraint>*> sorted;
    sorted.reserve(constraints.size());
    // Bound by reference, because the address of a copy would dangle.
    for (const auto& entry : constraints)
        sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return sorted;
}

} // namespace detail

Status Codec<api::PreviewResult>::decode(Source& s, api::PreviewResult& out) {
    std::size_t kind = 0;
    Content rest;
    if (auto st = read_internally_tagged(s, "query_type", "internally tagged enum PreviewResult",
                                         kResultKinds, kind, rest);
        !st)
        return st;
    switch (kind) {
    case 0: {
        // Decoded into a local first, so a failure leaves out as it was; the other cases do the
        // same.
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
    // Kind 3, "list".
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
        // Shared by both bodies: variant 0 fills result, the others fill error.
        auto read_field = [&](Source& value) -> Status {
            return variant == 0 ? Codec<api::PreviewResult>::decode(value, result)
                                : Codec<std::string>::decode(value, error);
        };
        // The positional form: the first element is the field, and an empty sequence is a length
        // error.
        auto seq_body = [&](SeqAccess& elements) -> Status {
            auto first = elements.next();
            if (!first)
                return std::unexpected(std::move(first.error()));
            // Two layers: the outer one reports a read failure, the inner one the end of the
            // elements.
            if (!*first)
                return std::unexpected(msg::invalid_length(0, msg::with_elements(expecting, 1)));
            return read_field(**first);
        };
        // The named form: members may come in any order, unknown ones are skipped, and the
        // expected one must occur exactly once.
        auto map_body = [&](MapAccess& members) -> Status {
            bool seen = false;
            for (;;) {
                auto name = members.next_key();
                if (!name)
                    return std::unexpected(std::move(name.error()));
                if (!*name)
                    break;
                const bool ours = **name == key;
                // Fetched for unknown names too, since their values have to be skipped to reach
                // the next key.
                auto value = members.value();
                if (!value)
                    return std::unexpected(std::move(value.error()));
                if (!ours) {
                    if (auto st = (*value)->skip(); !st)
                        return st;
                    continue;
                }
                // Tested before reading, so a second occurrence is refused rather than overwriting
                // the first value.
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
        // By now the matching local has been filled; variant 1 with "error" set to "late" becomes
        // Timeout holding "late".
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

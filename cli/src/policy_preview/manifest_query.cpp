/*
 * Types YAML scalars as Content and decodes the buffered members of one entry into one of the four
 * query structs. decode_manifest_query finds query_type wherever it stands, then hands the other
 * members to decode_text_query or decode_evaluate_query. These turn each key into a field index,
 * refuse unknown and repeated fields, and stop at the first error. The scalar typing decides what
 * the decoders get to see, as they compare kinds and convert nothing. The order of kKinds ties
 * together the kind names, the cases of the switch and the alternatives of ManifestQuery.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "api/json.hpp"
#include "policy_preview/manifest_content.hpp"

namespace cli::policy_preview::manifest_parser {
namespace {

// Lists are reserved up front for at most 1 MiB of elements, like every
// decoder of the wire records.
template <typename T> std::size_t cautious_reserve(std::size_t declared) {
    // Limits the first reservation only, not the length: a longer list still decodes, with
    // push_back growing the vector.
    return api::json::detail::reserve_for<T>(declared);
}

namespace msg = api::json::msg;

std::string unknown_field(std::string_view field, const std::vector<std::string_view>& expected) {
    return msg::unknown_field(field, expected).message;
}
std::string missing_field(std::string_view field) {
    return msg::missing_field(field).message;
}
std::string duplicate_field(std::string_view field) {
    return msg::duplicate_field(field).message;
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return msg::invalid_value(found, expected).message;
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return msg::invalid_length(length, expected).message;
}

// Nothing is converted to text. A plain 42 or true has been typed before and fails here, so an id
// made of digits must be quoted in the manifest.
std::expected<std::string, std::string> decode_string(const Content& c) {
    if (c.kind == Content::Kind::String)
        return c.text;
    return std::unexpected(invalid_type(describe(c), "a string"));
}

// One element that is not text fails the whole list; an empty list is accepted.
std::expected<std::vector<std::string>, std::string> decode_string_seq(const Content& c) {
    if (c.kind != Content::Kind::Seq)
        return std::unexpected(invalid_type(describe(c), "a sequence"));
    std::vector<std::string> out;
    out.reserve(cautious_reserve<std::string>(c.seq.size()));
    for (const Content& element : c.seq) {
        auto text = decode_string(element);
        if (!text)
            return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

std::expected<std::vector<std::vector<std::string>>, std::string> decode_calls(const Content& c) {
    if (c.kind != Content::Kind::Seq)
        return std::unexpected(invalid_type(describe(c), "a sequence"));
    std::vector<std::vector<std::string>> out;
    out.reserve(cautious_reserve<std::vector<std::string>>(c.seq.size()));
    for (const Content& element : c.seq) {
        auto call = decode_string_seq(element);
        if (!call)
            return std::unexpected(std::move(call.error()));
        out.push_back(std::move(*call));
    }
    return out;
}

// Which field a key names: its text, or its position in the field list.
std::expected<std::size_t, std::string> field_index(const Content& key,
                                                    const std::vector<std::string_view>& fields) {
    if (key.kind == Content::Kind::String) {
        auto it = std::find(fields.begin(), fields.end(), key.text);
        if (it == fields.end())
            return std::unexpected(unknown_field(key.text, fields));
        return static_cast<std::size_t>(it - fields.begin());
    }
    // A negative key is I64 and so ends as an invalid type, not as an index out of range. With two
    // fields, key 1 is the second field and key 2 fails with "field index 0 <= i < 2".
    if (key.kind == Content::Kind::U64) {
        if (key.u64 < fields.size())
            return static_cast<std::size_t>(key.u64);
        return std::unexpected(
            invalid_value(describe(key), fmt::format("field index 0 <= i < {}", fields.size())));
    }
    return std::unexpected(invalid_type(describe(key), "field identifier"));
}

std::expected<std::optional<std::vector<std::string>>, std::string> decode_ids(const Content& c) {
    if (c.kind == Content::Kind::Unit)
        return std::optional<std::vector<std::string>>();
    auto ids = decode_string_seq(c);
    if (!ids)
        return std::unexpected(std::move(ids.error()));
    return std::optional<std::vector<std::string>>(std::move(*ids));
}

// Takes two shapes: a list [type, ids] or a mapping with these keys. The order of kFields fixes
// the indexes used below, 0 for type and 1 for ids.
std::expected<ConstraintEntry, std::string> decode_constraint_entry(const Content& c) {
    static const std::vector<std::string_view> kFields = {"type", "ids"};
    constexpr std::string_view kStruct = "struct ConstraintEntry";
    ConstraintEntry entry;
    if (c.kind == Content::Kind::Seq) {
        if (c.seq.empty())
            return std::unexpected(invalid_length(0, msg::with_elements(kStruct, 2)));
        auto type = decode_string(c.seq[0]);
        if (!type)
            return std::unexpected(std::move(type.error()));
        entry.type = std::move(*type);
        // In the list form ids cannot be left out: [user] fails with length 1, while [user, ~]
        // gives an entry without ids.
        if (c.seq.size() < 2)
            return std::unexpected(invalid_length(1, msg::with_elements(kStruct, 2)));
        auto ids = decode_ids(c.seq[1]);
        if (!ids)
            return std::unexpected(std::move(ids.error()));
        entry.ids = std::move(*ids);
        // Surplus elements are looked at only after the first two have decoded, so a wrong type in
        // those is reported first. [user, [a], b] fails here with length 3.
        if (c.seq.size() > 2)
            return std::unexpected(invalid_length(c.seq.size(), "2 elements in sequence"));
        return entry;
    }
    if (c.kind != Content::Kind::Map)
        return std::unexpected(invalid_type(describe(c), kStruct));

    bool seen[2] = {false, false};
    for (const auto& [key, value] : c.map) {
        auto index = field_index(key, kFields);
        if (!index)
            return std::unexpected(std::move(index.error()));
        // Catches a repeat under either spelling: the text type and a plain 0 both lead to index
        // 0.
        if (seen[*index])
            return std::unexpected(duplicate_field(kFields[*index]));
        seen[*index] = true;
        if (*index == 0) {
            auto type = decode_string(value);
            if (!type)
                return std::unexpected(std::move(type.error()));
            entry.type = std::move(*type);
        } else {
            auto ids = decode_ids(value);
            if (!ids)
                return std::unexpected(std::move(ids.error()));
            entry.ids = std::move(*ids);
        }
    }
    // Only type is required here. Without an ids key entry.ids stays absent, which differs from an
    // empty list.
    if (!seen[0])
        return std::unexpected(missing_field("type"));
    return entry;
}

std::expected<std::unordered_map<std::string, ConstraintEntry>, std::string>
decode_constraints(const Content& c) {
    if (c.kind != Content::Kind::Map)
        return std::unexpected(invalid_type(describe(c), "a map"));
    std::unordered_map<std::string, ConstraintEntry> out;
    for (const auto& [key, value] : c.map) {
        // Variable names must be text, so a plain 1 as a key fails while a quoted "1" is accepted.
        auto name = decode_string(key);
        if (!name)
            return std::unexpected(std::move(name.error()));
        auto entry = decode_constraint_entry(value);
        if (!entry)
            return std::unexpected(std::move(entry.error()));
        // A repeated variable keeps its last entry.
        out.insert_or_assign(std::move(*name), std::move(*entry));
    }
    return out;
}

// The order must match the alternatives of ManifestQuery, because query_type looks up by variant
// index, and the cases in decode_manifest_query, which switches on the position found here.
constexpr std::array<std::string_view, 4> kKinds = {"list", "authorize", "actions", "evaluate_query"};

// Accepts the name or the position, so query_type: 2 and query_type: actions mean the same.
std::expected<std::size_t, std::string> decode_kind(const Content& tag) {
    if (tag.kind == Content::Kind::String) {
        auto it = std::find(kKinds.begin(), kKinds.end(), tag.text);
        if (it == kKinds.end())
            return std::unexpected(msg::unknown_variant(tag.text, kKinds).message);
        return static_cast<std::size_t>(it - kKinds.begin());
    }
    if (tag.kind == Content::Kind::U64) {
        if (tag.u64 < kKinds.size())
            return static_cast<std::size_t>(tag.u64);
        // The 4 in this text is written out and has to change together with kKinds.
        return std::unexpected(invalid_value(describe(tag), "variant index 0 <= i < 4"));
    }
    return std::unexpected(invalid_type(describe(tag), "variant identifier"));
}

using Members = std::vector<std::pair<const Content*, const Content*>>;

// The text-only kinds: every field is a required text, in declaration order.
template <typename Query, std::size_t N>
std::expected<ManifestQuery, std::string>
decode_text_query(const Members& members, const std::array<std::string_view, N>& names,
                  const std::array<std::string Query::*, N>& slots) {
    // names and slots run in parallel: index i of one belongs to index i of the other. For a list
    // query, the key actor_id or a plain 1 gives index 1 and so fills ManifestListQuery::actor_id.
    const std::vector<std::string_view> fields(names.begin(), names.end());
    Query query;
    std::array<bool, N> seen{};
    for (const auto& [key, value] : members) {
        auto index = field_index(*key, fields);
        if (!index)
            return std::unexpected(std::move(index.error()));
        if (seen[*index])
            return std::unexpected(duplicate_field(names[*index]));
        seen[*index] = true;
        auto text = decode_string(*value);
        if (!text)
            return std::unexpected(std::move(text.error()));
        query.*slots[*index] = std::move(*text);
    }
    // Runs after the members, since their order in the manifest is free. Only the first missing
    // field in declaration order is reported.
    for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i])
            return std::unexpected(missing_field(names[i]));
    }
    return ManifestQuery(std::move(query));
}

// Works like decode_text_query, but the three fields differ in type, so a switch takes the place
// of the slots. The case numbers are positions in kFields.
std::expected<ManifestQuery, std::string> decode_evaluate_query(const Members& members) {
    static const std::vector<std::string_view> kFields = {"predicate", "calls", "constraints"};
    ManifestEvaluateQuery query;
    bool seen[3] = {false, false, false};
    for (const auto& [key, value] : members) {
        auto index = field_index(*key, kFields);
        if (!index)
            return std::unexpected(std::move(index.error()));
        if (seen[*index])
            return std::unexpected(duplicate_field(kFields[*index]));
        seen[*index] = true;
        std::optional<std::string> error;
        switch (*index) {
        case 0:
            if (auto predicate = decode_string_seq(*value))
                query.predicate = std::move(*predicate);
            else
                error = std::move(predicate.error());
            break;
        case 1:
            // Leaving calls out is not the same as a null: calls: ~ is a unit value and fails in
            // decode_calls.
            if (auto calls = decode_calls(*value))
                query.calls = std::move(*calls);
            else
                error = std::move(calls.error());
            break;
        default:
            if (auto constraints = decode_constraints(*value))
                query.constraints = std::move(*constraints);
            else
                error = std::move(constraints.error());
        }
        if (error)
            return std::unexpected(std::move(*error));
    }
    // Only "predicate" is required; the others default to empty.
    if (!seen[0])
        return std::unexpected(missing_field("predicate"));
    return ManifestQuery(std::move(query));
}

bool is_null_word(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Just these spellings are booleans, so yes, on and tRUE stay text.
std::optional<bool> parse_bool(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE")
        return true;
    if (s == "false" || s == "False" || s == "FALSE")
        return false;
    return std::nullopt;
}

bool all_digits(std::string_view s, int base) {
    // An empty text is not a number, which makes a lone sign or a bare 0x fail in parse_int.
    if (s.empty())
        return false;
    for (char c : s) {
        // 99 is above each base in use (2, 8, 10, 16), so a character that is no digit fails the
        // test below. In base 8 the digit 9 fails the same way.
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : 99;
        if (v >= base)
            return false;
    }
    return true;
}

// Integers: optional sign, then decimal or 0x / 0o / 0b digits. A leading zero
// followed by decimal digits (0123) is not a number but text.
std::optional<Content> parse_int(std::string_view s) {
    bool negative = false;
    std::string_view digits = s;
    // The sign is cut off first, so it may stand before a prefix: -0x10 gives -16. A second sign
    // is left in digits and fails in all_digits.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.starts_with("0x")) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.starts_with("0o")) {
        base = 8;
        digits.remove_prefix(2);
    } else if (digits.starts_with("0b")) {
        base = 2;
        digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits.front() == '0' && all_digits(digits.substr(1), 10)) {
        // The length test lets a single 0 through. An id such as 007 keeps its zeros as text,
        // because parse_float refuses it too.
        return std::nullopt;
    }
    if (!all_digits(digits, base))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // 18446744073709551616 is one above the largest unsigned 64-bit value and becomes a float in
    // type_plain_scalar. A hexadecimal number that is too large does not match parse_float either
    // and stays text.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt; // out of range: tried as a float below
    Content c;
    if (!negative) {
        c.kind = Content::Kind::U64;
        c.u64 = magnitude;
        return c;
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
        return std::nullopt;
    c.kind = Content::Kind::I64;
    // The lowest int64 has magnitude 2^63, which has no positive int64 counterpart, so negating it
    // after the cast would overflow. It is therefore named directly.
    c.i64 = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                   : -static_cast<std::int64_t>(magnitude);
    return c;
}

// Floats: the .inf / .nan spellings, or a decimal number with an optional
// fraction and exponent that stays finite.
std::optional<double> parse_float(std::string_view s) {
    // The form is checked by hand before strtod, because strtod also takes words such as inf and
    // nan and hexadecimal numbers, which must remain text here.
    std::string_view body = s;
    if (body.starts_with("+")) {
        body.remove_prefix(1);
        // Without this test +-1 would lose its plus and pass as -1.
        if (body.starts_with("+") || body.starts_with("-"))
            return std::nullopt;
    }
    // Compared without a plus sign, so +.inf is accepted. The .nan spellings are compared with it,
    // so +.nan stays text.
    if (body == ".inf" || body == ".Inf" || body == ".INF")
        return INFINITY;
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
        return -INFINITY;
    if (s == ".nan" || s == ".NaN" || s == ".NAN")
        return NAN;
    std::string_view rest = body;
    if (rest.starts_with("-"))
        rest.remove_prefix(1);
    if (rest.size() > 1 && rest.front() == '0' && all_digits(rest.substr(1), 10))
        return std::nullopt; // 0123 is text, not a number of any kind
    std::size_t i = 0;
    // Counts digits on both sides of the point, so 5. and .5 are numbers but a lone point is not.
    std::size_t mantissa_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        ++i, ++mantissa_digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
            ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0)
        return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-'))
            ++i;
        // An e needs digits after it: 1e5 is a number, 1e and 1e+ are text.
        std::size_t exponent_digits = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
            ++i, ++exponent_digits;
        if (exponent_digits == 0)
            return std::nullopt;
    }
    // Anything left over makes it text, such as 1.2.3, where the scan stops at the second point.
    if (i != rest.size())
        return std::nullopt;
    const std::string copy(body);
    const double value = std::strtod(copy.c_str(), nullptr);
    // 1e999 fits the form but overflows to infinity, so it stays text; infinity has to be written
    // as .inf.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

std::string describe(const Content& c) {
    switch (c.kind) {
    case Content::Kind::Unit:
        // YAML's null is the unit value, not JSON's null.
        return "unit value";
    case Content::Kind::Bool:
        return msg::unexpected_bool(c.boolean);
    case Content::Kind::U64:
        return msg::unexpected_unsigned(c.u64);
    case Content::Kind::I64:
        return msg::unexpected_signed(c.i64);
    case Content::Kind::F64:
        return msg::unexpected_float(c.f64);
    case Content::Kind::String:
        return msg::unexpected_string(c.text);
    case Content::Kind::Seq:
        return msg::unexpected_seq();
    case Content::Kind::Map:
        return msg::unexpected_map();
    }
    return "unit value";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return msg::invalid_type(found, expected).message;
}

// The order of the tests matters. Null comes first, so an empty value is Unit, and integers come
// before floats, so 42 is U64 and not 42.0. Further, -1 gives I64 and 1.5 gives F64. What fits
// nothing, such as 0123, is text, so there is no failure.
Content type_plain_scalar(const std::string& text) {
    Content c;
    if (is_null_word(text))
        return c;
    if (auto b = parse_bool(text)) {
        c.kind = Content::Kind::Bool;
        c.boolean = *b;
        return c;
    }
    if (auto i = parse_int(text))
        return *i;
    if (auto f = parse_float(text)) {
        c.kind = Content::Kind::F64;
        c.f64 = *f;
        return c;
    }
    return Content::string(text);
}

std::expected<Content, std::string> type_tagged_scalar(const std::string& tag, const std::string& text) {
    constexpr std::string_view kCore = "tag:yaml.org,2002:";
    // The tag must start with kCore, which the callers test with is_core_tag. substr would throw
    // on a shorter tag and cut a foreign one at the wrong place.
    const std::string_view kind = std::string_view(tag).substr(kCore.size());
    Content c;
    if (kind == "str")
        return Content::string(text);
    if (kind == "null") {
        if (is_null_word(text))
            return c;
        return std::unexpected(invalid_value(msg::unexpected_string(text), "null"));
    }
    if (kind == "bool") {
        if (auto b = parse_bool(text)) {
            c.kind = Content::Kind::Bool;
            c.boolean = *b;
            return c;
        }
        return std::unexpected(invalid_value(msg::unexpected_string(text), "a boolean"));
    }
    if (kind == "int") {
        // No fallback to a float here: !!int 1.5 and an integer beyond 64 bits are errors.
        if (auto i = parse_int(text))
            return *i;
        return std::unexpected(invalid_value(msg::unexpected_string(text), "an integer"));
    }
    if (kind == "float") {
        // Integers are tried first because parse_float knows no prefixes: !!float 0x10 gives 16.0.
        // Above 2^53 the conversion may round.
        if (auto i = parse_int(text)) {
            c.kind = Content::Kind::F64;
            c.f64 = i->kind == Content::Kind::U64 ? static_cast<double>(i->u64) : static_cast<double>(i->i64);
            return c;
        }
        if (auto f = parse_float(text)) {
            c.kind = Content::Kind::F64;
            c.f64 = *f;
            return c;
        }
        return std::unexpected(invalid_value(msg::unexpected_string(text), "a float"));
    }
    // Other core tags (binary, timestamp, ...) carry no typing of ours.
    return Content::string(text);
}

std::expected<ManifestQuery, std::string>
decode_manifest_query(const std::vector<std::pair<Content, Content>>& members) {
    std::optional<std::size_t> kind;
    // Holds pointers into members, so it is valid only as long as the caller's list.
    Members rest;
    rest.reserve(members.size());
    for (const auto& [key, value] : members) {
        // Only the text query_type is looked for; a plain 0 stays in rest and names the first
        // field of the chosen kind. As this pass runs first, an unknown kind is reported ahead of
        // a wrong field, wherever each stands.
        if (key.kind == Content::Kind::String && key.text == "query_type") {
            if (kind)
                return std::unexpected(duplicate_field("query_type"));
            auto decoded = decode_kind(value);
            if (!decoded)
                return std::unexpected(std::move(decoded.error()));
            kind = *decoded;
        } else {
            rest.emplace_back(&key, &value);
        }
    }
    if (!kind)
        return std::unexpected(missing_field("query_type"));

    switch (*kind) {
    case 0:
        // The two lists must keep the same order, as decode_text_query pairs them by index.
        // Swapping two names would still compile and fill the wrong fields.
        return decode_text_query<ManifestListQuery, 4>(
            rest, {"actor_type", "actor_id", "action", "resource_type"},
            {&ManifestListQuery::actor_type, &ManifestListQuery::actor_id, &ManifestListQuery::action,
             &ManifestListQuery::resource_type});
    case 1:
        return decode_text_query<ManifestAuthorizeQuery, 5>(
            rest, {"actor_type", "actor_id", "action", "resource_type", "resource_id"},
            {&ManifestAuthorizeQuery::actor_type, &ManifestAuthorizeQuery::actor_id,
             &ManifestAuthorizeQuery::action, &ManifestAuthorizeQuery::resource_type,
             &ManifestAuthorizeQuery::resource_id});
    case 2:
        return decode_text_query<ManifestActionsQuery, 4>(
            rest, {"actor_type", "actor_id", "resource_type", "resource_id"},
            {&ManifestActionsQuery::actor_type, &ManifestActionsQuery::actor_id,
             &ManifestActionsQuery::resource_type, &ManifestActionsQuery::resource_id});
    default:
        return decode_evaluate_query(rest);
    }
}

// Works by position: a ManifestActionsQuery has variant index 2 and gives "actions".
std::string_view query_type(const ManifestQuery& query) {
    return kKinds[query.index()];
}

} // namespace cli::policy_preview::manifest_parser

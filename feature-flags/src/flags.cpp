/*
 * Turns flags, entitlements and decisions into text, and holds the built-in answer for a flag that
 * has no override. Names come from two tables indexed by the enum's numeric code. The debug form
 * of the decisions runs both maps through one helper, which takes the form of the values from its
 * caller. No mutable state is kept, so the calls need no order.
 */
#include "feature_flags/feature_flags.hpp"

#include "base/text.hpp"

#include <array>

#include <fmt/core.h>

namespace feature_flags {
namespace {

// Indexed by code, so the order must match the enumerators. Too many names fail to compile, but a
// missing one shifts those after it and leaves an empty name at the end.
constexpr std::array<std::string_view, kFeatureFlagCount> kFlagNames = {
    "LocalAuthorization",
    "DataFiltering",
    "ListFiltering",
    "Negation",
    "BulkWrites",
    "WildcardDeletes",
    "ContextFacts",
    "PolicyTests",
    "PolicyPreview",
    "QueryExplain",
    "FactSync",
    "PartialEvaluation",
    "InlineMemoization",
    "WarmCache",
    "QueryTimeouts",
    "AuthorizeResources",
    "ActionsQueries",
    "ShorthandRules",
    "EvaluateQueries",
    "TypedFacts",
    "FactDiffs",
    "SyncCounts",
    "BackgroundSync",
    "PolicyHistory",
    "PolicyDeploys",
    "Environments",
    "AuditLog",
    "ApiKeyRotation",
    "SqlQueries",
    "GetFactsPaging",
    "ListPaging",
    "RuleTypes",
    "ResourceBlockTypes",
    "GlobalRoles",
    "FieldLevelAuthorization",
    "ConditionalRoles",
    "TimeBasedAccess",
    "Impersonation",
    "Groups",
    "CustomRoles",
    "MigrationTools",
};

constexpr std::array<std::string_view, 8> kEntitlementNames = {
    "ContextFactLimit", "SqlQueryExecTimeoutSecs", "BatchWriteLimit",     "WildcardDeleteLimit",
    "ZarnQueryLimit",   "GetFactsLimit",           "InlineMemoizedLimit", "WarmZarnCacheArchiveIntervalSecs",
};

// Keys are named by the to_string of their enum, and value_form appends the value. A null map
// prints None, an empty one Some({}). Several entries come in the unordered map's own order, which
// is not fixed.
template <typename Map, typename ValueForm>
void append_optional_map(std::string& out, const std::shared_ptr<const Map>& map, ValueForm value_form) {
    if (!map) {
        out += "None";
        return;
    }
    out += "Some({";
    bool first = true;
    for (const auto& [key, value] : *map) {
        if (!first)
            out += ", ";
        first = false;
        out += to_string(key);
        out += ": ";
        value_form(out, value);
    }
    out += "})";
}

} // namespace

std::string_view to_string(FeatureFlag flag) {
    const auto code = static_cast<std::size_t>(flag);
    // A cast can carry a code beyond the table, so the bound is checked before indexing.
    return code < kFlagNames.size() ? kFlagNames[code] : std::string_view("Unknown");
}

std::string_view to_string(Entitlement entitlement) {
    const auto code = static_cast<std::size_t>(entitlement);
    return code < kEntitlementNames.size() ? kEntitlementNames[code] : std::string_view("Unknown");
}

std::string debug_string(const EntitlementValue& value) {
    std::string out;
    // The indexes follow the variant's order: bool, integer, string.
    switch (value.value.index()) {
    case 0:
        out = fmt::format("Boolean({})", std::get<0>(value.value));
        break;
    case 1:
        out = fmt::format("Integer({})", std::get<1>(value.value));
        break;
    default:
        out = "String(";
        out += base::text::debug_quoted(std::get<2>(value.value));
        out += ')';
    }
    return out;
}

std::string debug_string(const FlagDecisions& decisions) {
    std::string out = "FlagDecisions { overrides: ";
    append_optional_map(out, decisions.overrides,
                        [](std::string& o, bool on) { o += on ? "true" : "false"; });
    out += ", entitlement_overrides: ";
    append_optional_map(out, decisions.entitlement_overrides,
                        [](std::string& o, const EntitlementValue& v) { o += debug_string(v); });
    out += " }";
    return out;
}

bool enabled_by_default(std::uint8_t code) {
    // Codes 0, 3 and 17 are on; everything else, including codes the program
    // does not know, is off.
    constexpr std::uint32_t kDefaultOn = 0x20009;
    // 0x20009 is 0x20000 + 0x8 + 0x1, bits 17, 3 and 0. The bound must come first, because
    // shifting a 32-bit value by 32 or more is undefined; code 200 stops there and gives false.
    return code <= 17 && ((kDefaultOn >> code) & 1u) != 0;
}

} // namespace feature_flags

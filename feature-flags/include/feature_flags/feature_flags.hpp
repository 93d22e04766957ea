#pragma once

// Offline feature-flag decisions: explicit overrides first, then the defaults
// compiled into the program.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace feature_flags {

// Features of the hosted service, by their one-byte code. The codes are shared
// with the service; only their names are ours.
enum class FeatureFlag : std::uint8_t {
    LocalAuthorization = 0,
    DataFiltering = 1,
    ListFiltering = 2,
    Negation = 3,
    BulkWrites = 4,
    WildcardDeletes = 5,
    ContextFacts = 6,
    PolicyTests = 7,
    PolicyPreview = 8,
    QueryExplain = 9,
    FactSync = 10,
    PartialEvaluation = 11,
    InlineMemoization = 12,
    WarmCache = 13,
    QueryTimeouts = 14,
    AuthorizeResources = 15,
    ActionsQueries = 16,
    ShorthandRules = 17,
    EvaluateQueries = 18,
    TypedFacts = 19,
    FactDiffs = 20,
    SyncCounts = 21,
    BackgroundSync = 22,
    PolicyHistory = 23,
    PolicyDeploys = 24,
    Environments = 25,
    AuditLog = 26,
    ApiKeyRotation = 27,
    SqlQueries = 28,
    GetFactsPaging = 29,
    ListPaging = 30,
    RuleTypes = 31,
    ResourceBlockTypes = 32,
    GlobalRoles = 33,
    FieldLevelAuthorization = 34,
    ConditionalRoles = 35,
    TimeBasedAccess = 36,
    Impersonation = 37,
    Groups = 38,
    CustomRoles = 39,
    MigrationTools = 40,
};

inline constexpr std::size_t kFeatureFlagCount = 41;

// The member's name, its debug form.
std::string_view to_string(FeatureFlag flag);

// Limits of the hosted service. Carried and printed, never consulted here.
enum class Entitlement : std::uint8_t {
    ContextFactLimit = 0,
    SqlQueryExecTimeoutSecs = 1,
    BatchWriteLimit = 2,
    WildcardDeleteLimit = 3,
    ZarnQueryLimit = 4,
    GetFactsLimit = 5,
    InlineMemoizedLimit = 6,
    WarmZarnCacheArchiveIntervalSecs = 7,
};

std::string_view to_string(Entitlement entitlement);

// Boolean, Integer or String, in that order.
struct EntitlementValue {
    std::variant<bool, std::int64_t, std::string> value;

    friend bool operator==(const EntitlementValue&, const EntitlementValue&) = default;
};

// "Boolean(true)", "Integer(5)", "String(\"x\")".
std::string debug_string(const EntitlementValue& value);

using FlagOverrides = std::unordered_map<FeatureFlag, bool>;
using EntitlementOverrides = std::unordered_map<Entitlement, EntitlementValue>;

// A null pointer is an absent table; absent and empty tables behave the same.
// The tables are never changed once built, so any number of threads may share
// them and ask at once.
struct FlagDecisions {
    std::shared_ptr<const FlagOverrides> overrides;
    std::shared_ptr<const EntitlementOverrides> entitlement_overrides;

    // Whether `flag` is on: the override when there is one, else the built-in
    // default.
    bool enabled(FeatureFlag flag) const;
};

// Whether a flag code is on when nothing overrides it.
bool enabled_by_default(std::uint8_t code);

// "FlagDecisions { overrides: None, entitlement_overrides: Some({...}) }".
std::string debug_string(const FlagDecisions& decisions);

} // namespace feature_flags

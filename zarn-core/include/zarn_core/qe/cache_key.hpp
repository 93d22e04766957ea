#pragma once
// The key of a rule table, carried by the table calls of engine states.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_core/qe/goal.hpp"

namespace zarn_core::bindings {

// Where the data of a pending fact or table call comes from.
struct FactSource {
    enum class Kind : std::uint8_t { Persisted, Tabled, Context, Local, Recursive, Static };
    Kind kind = Kind::Tabled;
    std::uint64_t number = 0;

    static FactSource tabled() { return FactSource{Kind::Tabled, 0}; }
    // Kind, and the number except for Tabled.
    friend bool operator==(const FactSource& a, const FactSource& b) {
        return a.kind == b.kind && (a.kind == Kind::Tabled || a.number == b.number);
    }
};

// "persisted[3]", "tabled", "context[1]", "local[2]", "recursive[0]", "static[4]".
std::string display(const FactSource& s);

} // namespace zarn_core::bindings

namespace zarn_core::qe::rules {

struct CacheKey {
    std::string name;
    RuleId rule_id = 0;
    std::vector<std::optional<std::string>> parameters;
    std::vector<std::optional<std::string>> types;

    friend bool operator==(const CacheKey&, const CacheKey&) = default;
    // Field by field; in lists an absent entry before a present one, a shorter list first.
    friend std::strong_ordering operator<=>(const CacheKey& a, const CacheKey& b);

    // "{name}_{rule_id}_{hash}": the relation name of the table; the hash (decimal) covers `types` only
    // and is the same in every run.
    std::string table_name() const;
};

// "{table name}({parameters})", absent parameters printed "_".
std::string format_call(const CacheKey& key);
// CacheKey { name: "…", rule_id: RuleId(n), parameters: [Some("User"), None], types: […] }
std::string debug(const CacheKey& key);

} // namespace zarn_core::qe::rules

namespace zarn_core::qe {
// The texts joined by `separator`, a missing one written as `missing`.
std::string join_display_items(const std::vector<std::optional<std::string>>& items,
                               std::string_view separator, std::string_view missing);
} // namespace zarn_core::qe

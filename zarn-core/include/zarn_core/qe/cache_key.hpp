#pragma once
// The key of a rule table, carried by the table calls of engine states.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/rc.hpp"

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

// The parameters or argument types of a key: an immutable list shared by every copy of the key, with the
// hash of each entry worked out once. A key is copied into each answer that calls its table and hashed at
// every table lookup; sharing the list makes a copy a reference count and a hash a few multiplications.
class KeyTypes {
public:
    using value_type = std::optional<std::string>;
    using List = std::vector<value_type>;
    using const_iterator = List::const_iterator;
    using iterator = const_iterator;

    KeyTypes() noexcept = default;
    KeyTypes(List items); // NOLINT(google-explicit-constructor): a list stands for its shared form
    KeyTypes(std::initializer_list<value_type> items) : KeyTypes(List(items)) {}

    const List& list() const noexcept { return data_ ? data_->items : empty_list(); }
    operator const List&() const noexcept { return list(); } // NOLINT(google-explicit-constructor)

    std::size_t size() const noexcept { return list().size(); }
    bool empty() const noexcept { return list().empty(); }
    const value_type& operator[](std::size_t i) const noexcept { return list()[i]; }
    const_iterator begin() const noexcept { return list().begin(); }
    const_iterator end() const noexcept { return list().end(); }
    // Per entry, std::hash of its text, or a fixed value for an absent one.
    const std::vector<std::size_t>& entry_hashes() const noexcept {
        return data_ ? data_->hashes : empty_hashes();
    }

    friend bool operator==(const KeyTypes& a, const KeyTypes& b) {
        return a.data_.same(b.data_) || a.list() == b.list();
    }

private:
    struct Data {
        List items;
        std::vector<std::size_t> hashes;
    };
    static const List& empty_list() noexcept;
    static const std::vector<std::size_t>& empty_hashes() noexcept;
    Rc<Data> data_;
};

struct CacheKey {
    std::string name;
    RuleId rule_id = 0;
    KeyTypes parameters;
    KeyTypes types;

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

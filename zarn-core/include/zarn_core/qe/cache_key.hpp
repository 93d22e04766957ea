#pragma once
// The key of a rule table, carried by the table calls of engine states.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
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
    // The list of the key of rule `rule_id` named `name`, with that key's hash worked out once: the copies
    // of a key are hashed at every lookup in the many tables and sets of keys.
    KeyTypes(List items, std::string_view name, RuleId rule_id);
    // The same from interned type names, an absent one absent: each name carries the hash of its text.
    KeyTypes(std::span<const std::optional<Sym>> types, std::string_view name, RuleId rule_id);

    const List& list() const noexcept { return data_ ? data_->items : empty_list(); }
    operator const List&() const noexcept { return list(); } // NOLINT(google-explicit-constructor)

    std::size_t size() const noexcept { return list().size(); }
    bool empty() const noexcept { return list().empty(); }
    const value_type& operator[](std::size_t i) const noexcept { return list()[i]; }
    const_iterator begin() const noexcept { return list().begin(); }
    const_iterator end() const noexcept { return list().end(); }
    // Per entry, std::hash of its text, or a fixed value for an absent one.
    std::span<const std::size_t> entry_hashes() const noexcept {
        if (!data_)
            return {};
        return {data_->hashes.get(), data_->items.size()};
    }

    friend bool operator==(const KeyTypes& a, const KeyTypes& b) {
        return a.data_.same(b.data_) || a.list() == b.list();
    }
    // Whether both are the one shared list, not just equal ones.
    bool shares_list(const KeyTypes& other) const noexcept { return data_.same(other.data_); }

    // The hash of the key of rule `rule_id` named `name` with these types: the one worked out with the
    // list when it was made for that key, else computed.
    std::size_t key_hash(std::string_view name, RuleId rule_id) const {
        if (data_ && data_->key_rule == rule_id && data_->key_name.view() == name)
            return data_->key_hash;
        return computed_key_hash(name, rule_id);
    }

private:
    std::size_t computed_key_hash(std::string_view name, RuleId rule_id) const;
    void init(List items, std::unique_ptr<std::size_t[]> hashes, std::string_view name, RuleId rule_id);

    // As small as the allocator's size class of the list alone: there is one per table, and tables are
    // many.
    struct Data {
        List items;
        std::unique_ptr<std::size_t[]> hashes;
        // The key the list was made for and its hash. A list made without a key has the hash of the key
        // of no name and rule 0, so the lookup of a key's hash needs no other test.
        zarn_ast::terms::Symbol key_name;
        RuleId key_rule = 0;
        std::size_t key_hash = 0;
    };
    static const List& empty_list() noexcept;
    Rc<Data> data_;
};

struct CacheKey {
    std::string name;
    RuleId rule_id = 0;
    KeyTypes parameters;
    KeyTypes types;

    // The rule number first: it tells most different keys apart without reading a text. The key of a
    // table holds one list as both its parameters and its types, so two such keys read that list once.
    friend bool operator==(const CacheKey& a, const CacheKey& b) {
        if (a.rule_id != b.rule_id || !(a.parameters == b.parameters))
            return false;
        const bool one_list = a.types.shares_list(a.parameters) && b.types.shares_list(b.parameters);
        return (one_list || a.types == b.types) && a.name == b.name;
    }
    // Field by field; in lists an absent entry before a present one, a shorter list first.
    friend std::strong_ordering operator<=>(const CacheKey& a, const CacheKey& b);

    // "{name}_{rule_id}_{hash}": the relation name of the table; the hash (decimal) covers `types` only
    // and is the same in every run.
    std::string table_name() const;
    // The same, with room reserved for `suffix` more bytes: the names made from it append their own.
    std::string table_name_with_room(std::size_t suffix) const;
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

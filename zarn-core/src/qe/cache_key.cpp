/*
 * Gives the keys of evaluated tables their hash, their order and their printed forms, along with
 * small text helpers for fact sources and lists. A KeyTypes is built once: its constructors pair
 * each entry with a hash, and init folds those with the name and rule id into one shared record,
 * so later lookups need not read the texts again. The printed table name carries a hash of the
 * types only, and format_call puts the parameters after it.
 */
#include "zarn_core/qe/cache_key.hpp"

#include <fmt/format.h>

#include "zarn_core/siphash.hpp"

namespace zarn_core::bindings {

std::string display(const FactSource& s) {
    switch (s.kind) {
    case FactSource::Kind::Persisted:
        return fmt::format("persisted[{}]", s.number);
    case FactSource::Kind::Tabled:
        return "tabled";
    case FactSource::Kind::Context:
        return fmt::format("context[{}]", s.number);
    case FactSource::Kind::Local:
        return fmt::format("local[{}]", s.number);
    case FactSource::Kind::Recursive:
        return fmt::format("recursive[{}]", s.number);
    case FactSource::Kind::Static:
        return fmt::format("static[{}]", s.number);
    }
    // Reached only by a kind outside the listed enumerators, which gives an empty text.
    return {};
}

} // namespace zarn_core::bindings

namespace zarn_core::qe {

// An absent item keeps its position: "a" and an absent one, joined by ", " with "_" for missing,
// give "a, _". An empty list gives an empty text.
std::string join_display_items(const std::vector<std::optional<std::string>>& items,
                               std::string_view separator, std::string_view missing) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += separator;
        out += items[i] ? std::string_view(*items[i]) : missing;
    }
    return out;
}

} // namespace zarn_core::qe

namespace zarn_core::qe::rules {

namespace {

// The hash of an absent entry.
constexpr std::size_t kAbsentHash = 0x51ed;

std::unique_ptr<std::size_t[]> entry_hashes_of(const KeyTypes::List& items) {
    // The array starts uninitialised, so the loop has to write every slot, absent entries
    // included.
    auto hashes = std::make_unique_for_overwrite<std::size_t[]>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        hashes[i] = items[i] ? std::hash<std::string>{}(*items[i]) : kAbsentHash;
    return hashes;
}

// `name_hash`: std::hash of the name's text, which an interned name carries.
std::size_t hash_key(std::size_t name_hash, RuleId rule_id, std::span<const std::size_t> entry_hashes) {
    // The product wraps as unsigned arithmetic; rule id 0 leaves the name's hash as it is.
    std::size_t h = name_hash ^ (rule_id * 0x9e3779b97f4a7c15ULL);
    for (std::size_t t : entry_hashes)
        h = zarn_ast::terms::hash_combine(h, t);
    return zarn_ast::terms::hash_combine(h, entry_hashes.size());
}

} // namespace

KeyTypes::KeyTypes(List items) : KeyTypes(std::move(items), {}, 0) {}

KeyTypes::KeyTypes(List items, std::string_view name, RuleId rule_id) {
    // An empty list makes no record, so the name and rule id passed with it are not stored.
    if (items.empty())
        return;
    auto hashes = entry_hashes_of(items);
    init(std::move(items), std::move(hashes), name, rule_id);
}

KeyTypes::KeyTypes(std::span<const std::optional<Sym>> types, std::string_view name, RuleId rule_id) {
    if (types.empty())
        return;
    List items;
    items.reserve(types.size());
    auto hashes = std::make_unique_for_overwrite<std::size_t[]>(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i]) {
            items.emplace_back(types[i]->text());
            // The symbol's own hash saves reading the text again. It has to agree with std::hash
            // of that text, or a key built from symbols and an equal one built from strings would
            // hash apart.
            hashes[i] = types[i]->hash();
        } else {
            items.emplace_back();
            hashes[i] = kAbsentHash;
        }
    }
    init(std::move(items), std::move(hashes), name, rule_id);
}

void KeyTypes::init(List items, std::unique_ptr<std::size_t[]> hashes, std::string_view name,
                    RuleId rule_id) {
    const zarn_ast::terms::Symbol interned(name);
    // Taken before the next statement moves the list and the hashes it reads.
    const std::size_t h = hash_key(interned.hash(), rule_id, {hashes.get(), items.size()});
    data_ = Rc<Data>::make(Data{std::move(items), std::move(hashes), interned, rule_id, h});
}

// Folds the stored entry hashes with another name or rule id, without hashing the entries' texts
// again.
std::size_t KeyTypes::computed_key_hash(std::string_view name, RuleId rule_id) const {
    return hash_key(std::hash<std::string_view>{}(name), rule_id, entry_hashes());
}

const KeyTypes::List& KeyTypes::empty_list() noexcept {
    static const List e;
    return e;
}

namespace {

std::strong_ordering cmp_text(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

// Orders entry by entry, absent before present, and a list before its own extensions: [absent] <
// ["a"] < ["a", absent].
std::strong_ordering cmp_list(const std::vector<std::optional<std::string>>& a,
                              const std::vector<std::optional<std::string>>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].has_value() != b[i].has_value())
            return a[i].has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
        // Both sides are present or both absent here, so testing one makes both dereferences
        // valid.
        if (a[i]) {
            if (auto c = cmp_text(*a[i], *b[i]); c != 0)
                return c;
        }
    }
    return a.size() <=> b.size();
}

void write_opt_list(std::string& out, const std::vector<std::optional<std::string>>& l) {
    out += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i)
            out += ", ";
        if (l[i]) {
            out += "Some(";
            val::write_quoted(out, *l[i]);
            out += ')';
        } else {
            out += "None";
        }
    }
    out += ']';
}

} // namespace

// Types decide last, so keys that differ in them alone are still distinct.
std::strong_ordering operator<=>(const CacheKey& a, const CacheKey& b) {
    if (auto c = cmp_text(a.name, b.name); c != 0)
        return c;
    if (auto c = a.rule_id <=> b.rule_id; c != 0)
        return c;
    if (auto c = cmp_list(a.parameters, b.parameters); c != 0)
        return c;
    return cmp_list(a.types, b.types);
}

std::string CacheKey::table_name() const {
    return table_name_with_room(0);
}

// `suffix` only reserves room for what the caller will append; the text is the same for any value.
// Parameters take no part, so keys that differ only in them share a name.
std::string CacheKey::table_name_with_room(std::size_t suffix) const {
    // Fixed hash keys make equal type lists give the same name in every run.
    SipHasher13 h(0, 0);
    for (std::size_t i = 0; i < types.size(); ++i) {
        unsigned char be[8];
        // Most significant byte first, whatever the machine's byte order: index 1 becomes seven
        // zero bytes and a one.
        for (int k = 0; k < 8; ++k)
            be[k] = static_cast<unsigned char>(static_cast<std::uint64_t>(i) >> (8 * (7 - k)));
        h.write(be, 8);
        if (types[i]) {
            // The tag byte keeps an empty type name apart from an absent one.
            h.write_u8(1);
            h.write(*types[i]);
        } else {
            h.write_u8(0);
        }
    }
    // Formatted by hand: every table a caller refers to needs its name.
    const fmt::format_int id(rule_id);
    const fmt::format_int types_hash(h.finish());
    std::string out;
    // The 2 counts the underscores: name "f", id 12 and hash 345 make "f_12_345", 1 + 2 + 3 + 2 =
    // 8 characters.
    out.reserve(name.size() + id.size() + types_hash.size() + 2 + suffix);
    out += name;
    out += '_';
    out.append(id.data(), id.size());
    out += '_';
    out.append(types_hash.data(), types_hash.size());
    return out;
}

std::string format_call(const CacheKey& key) {
    return fmt::format("{}({})", key.table_name(), join_display_items(key.parameters, ", ", "_"));
}

// Writes the types out in full, where the table name shows only their hash.
std::string debug(const CacheKey& key) {
    std::string out = "CacheKey { name: ";
    val::write_quoted(out, key.name);
    fmt::format_to(std::back_inserter(out), ", rule_id: RuleId({}), parameters: ", key.rule_id);
    write_opt_list(out, key.parameters);
    out += ", types: ";
    write_opt_list(out, key.types);
    out += " }";
    return out;
}

} // namespace zarn_core::qe::rules

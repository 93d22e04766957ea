#include "typescript/generate.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "zarn_core/kb.hpp"

namespace cli::typescript {

namespace {

using zarn_ast::ConcreteValue;
using zarn_ast::terms::Symbol;
using zarn_core::qe::Parameter;
using zarn_core::qe::Signature;
// The module's fixed pieces are appended with their lengths known: a megabyte module appends a few
// hundred thousand of them.
using namespace std::string_view_literals;

constexpr std::string_view kSignaturesFailed =
    "Failed to generate types. Please reach out for debugging assistance.";

// Characters that show nothing or move the cursor: controls, format characters, separators other than
// the space, private-use and non-characters.
bool invisible(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true;
    switch (c) {
    case 0x00ad:
    case 0x034f:
    case 0x061c:
    case 0x115f:
    case 0x1160:
    case 0x17b4:
    case 0x17b5:
    case 0x180e:
    case 0x3164:
    case 0xfeff:
    case 0xffa0:
        return true;
    default:
        break;
    }
    return (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
           (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xfff0 && c <= 0xfffb) || (c >= 0xe000 && c <= 0xf8ff) ||
           (c >= 0xe0000 && c <= 0xe0fff) || c >= 0xf0000 || (c & 0xfffe) == 0xfffe ||
           (c >= 0xfdd0 && c <= 0xfdef);
}

// Interned, as the type names of parameters are: a type and a value compare by identity.
Symbol type_name(const ConcreteValue& v) {
    static const Symbol kBoolean("Boolean");
    static const Symbol kInteger("Integer");
    static const Symbol kString("String");
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return kBoolean;
    case ConcreteValue::Kind::Number:
        return kInteger;
    case ConcreteValue::Kind::String:
        return kString;
    case ConcreteValue::Kind::Literal:
        return v.as_literal()->tag;
    }
    return Symbol();
}

// Printable ASCII other than a quote or a backslash, which is nearly every name and id, is quoted as it is.
// Looked up by byte: the test runs over every byte of a module's texts.
bool plain(std::string_view text) {
    static constexpr auto kPlain = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 0x7f; ++c)
            plain[c] = c != '"' && c != '\\';
        return plain;
    }();
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
}

// A text to write as `typescript::quoted` gives it.
struct Quoted {
    std::string_view text;
};

bool plain_piece(std::string_view) {
    return true;
}
bool plain_piece(Quoted q) {
    return plain(q.text);
}
std::size_t piece_size(std::string_view s) {
    return s.size();
}
std::size_t piece_size(Quoted q) {
    return q.text.size() + 2;
}
char* write_piece(char* at, std::string_view s) {
    return std::copy(s.begin(), s.end(), at);
}
char* write_piece(char* at, Quoted q) {
    *at++ = '"';
    at = std::copy(q.text.begin(), q.text.end(), at);
    *at++ = '"';
    return at;
}
void append_piece(std::string& out, std::string_view s) {
    out += s;
}
void append_piece(std::string& out, Quoted q) {
    out += typescript::quoted(q.text);
}

// Appends the pieces in turn, growing `out` once when their quoted texts are plain: a module appends a few
// hundred thousand short pieces, and a call for each cost more than copying it.
template <class... Pieces> void append_all(std::string& out, const Pieces&... pieces) {
    if (!(plain_piece(pieces) && ...)) {
        (append_piece(out, pieces), ...);
        return;
    }
    const std::size_t size = out.size();
    const std::size_t length = size + (piece_size(pieces) + ...);
    // The new length is returned as computed here: when the string grows, g++ 12's library passes the
    // operation its new capacity instead.
    out.resize_and_overwrite(length, [&](char* text, std::size_t) {
        char* at = text + size;
        ((at = write_piece(at, pieces)), ...);
        return length;
    });
}

// Appends `p` between `before` and `after`.
void append_parameter(std::string& out, std::string_view before, const Parameter& p, std::string_view after) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ConcreteValue>) {
                switch (v.kind()) {
                case ConcreteValue::Kind::Boolean:
                    append_all(out, before,
                               *v.as_boolean() ? "{ type: \"Boolean\"; id: \"true\" }"sv
                                               : "{ type: \"Boolean\"; id: \"false\" }"sv,
                               after);
                    return;
                case ConcreteValue::Kind::Literal:
                    append_all(out, before, "{ type: "sv, Quoted{v.as_literal()->tag.view()}, "; id: "sv,
                               Quoted{v.as_literal()->id}, " }"sv, after);
                    return;
                case ConcreteValue::Kind::Number: {
                    const fmt::format_int digits(*v.as_number());
                    append_all(out, before, "{ type: \"Integer\"; id: \""sv,
                               std::string_view(digits.data(), digits.size()), "\" }"sv, after);
                    return;
                }
                case ConcreteValue::Kind::String:
                    append_all(out, before, "{ type: \"String\"; id: "sv, Quoted{*v.as_string()}, " }"sv,
                               after);
                    return;
                }
            } else if constexpr (std::is_same_v<V, Parameter::Type>) {
                append_all(out, before, "{ type: "sv, Quoted{v.name.view()}, "; id: string }"sv, after);
            } else {
                append_all(out, before, "{ type: string; id: string }"sv, after);
            }
        },
        p.value);
}

enum class Generality { Equal, NewMore, OldMore, Incomparable };

Generality position(const Parameter& n, const Parameter& e) {
    const auto* nt = std::get_if<Parameter::Type>(&n.value);
    const auto* et = std::get_if<Parameter::Type>(&e.value);
    const auto* nv = std::get_if<ConcreteValue>(&n.value);
    const auto* ev = std::get_if<ConcreteValue>(&e.value);
    const bool n_free = std::holds_alternative<Parameter::Free>(n.value);
    const bool e_free = std::holds_alternative<Parameter::Free>(e.value);
    if ((n_free && e_free) || (nt && et && nt->name == et->name) || (nv && ev && *nv == *ev))
        return Generality::Equal;
    if (nt && ev && nt->name == type_name(*ev))
        return Generality::NewMore;
    if (et && nv && et->name == type_name(*nv))
        return Generality::OldMore;
    return Generality::Incomparable;
}

Generality compare(const Signature& n, const Signature& e) {
    bool new_more = false;
    bool old_more = false;
    const std::size_t common = std::min(n.parameters.size(), e.parameters.size());
    for (std::size_t i = 0; i < common; ++i) {
        switch (position(n.parameters[i], e.parameters[i])) {
        case Generality::Equal:
            break;
        case Generality::NewMore:
            new_more = true;
            break;
        case Generality::OldMore:
            old_more = true;
            break;
        case Generality::Incomparable:
            return Generality::Incomparable;
        }
    }
    if (new_more && old_more)
        return Generality::Incomparable;
    return new_more ? Generality::NewMore : old_more ? Generality::OldMore : Generality::Equal;
}

// A hash of each prefix of the signature with every value replaced by its type name: two signatures that
// are equal or one more general than the other over their first m positions have the same m-th entry.
std::vector<std::uint64_t> general_prefix_hashes(const Signature& s) {
    std::vector<std::uint64_t> out;
    out.reserve(s.parameters.size() + 1);
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    out.push_back(h);
    for (const Parameter& p : s.parameters) {
        std::uint64_t x = 0x51ed270b27c5a1e3ULL; // any
        if (const auto* t = std::get_if<Parameter::Type>(&p.value))
            x = t->name.hash();
        else if (const auto* v = std::get_if<ConcreteValue>(&p.value))
            x = type_name(*v).hash();
        h = (h ^ x) * 0x100000001b3ULL;
        h ^= h >> 29;
        out.push_back(h);
    }
    return out;
}

struct PrefixKey {
    std::size_t length;
    std::uint64_t hash;
    friend bool operator==(const PrefixKey&, const PrefixKey&) = default;
};
struct PrefixKeyHash {
    std::size_t operator()(const PrefixKey& k) const noexcept {
        return static_cast<std::size_t>(k.hash ^ (k.length * 0x9e3779b97f4a7c15ULL));
    }
};

// A signature's positions before `length` that hold a type: its mask over that prefix.
using Mask = std::vector<std::uint32_t>;

Mask type_positions(const Signature& s, std::size_t length) {
    Mask out;
    for (std::size_t i = 0; i < length; ++i)
        if (std::holds_alternative<Parameter::Type>(s.parameters[i].value))
            out.push_back(static_cast<std::uint32_t>(i));
    return out;
}

// A hash of the signature's parameters before `length`, leaving out the positions of `mask`.
std::uint64_t hash_outside(const Signature& s, std::size_t length, const Mask& mask) {
    std::uint64_t h = 0x6a09e667f3bcc908ULL;
    auto skip = mask.begin();
    for (std::size_t i = 0; i < length; ++i) {
        if (skip != mask.end() && *skip == i) {
            ++skip;
            continue;
        }
        h = (h ^ zarn_core::qe::signatures::hash(s.parameters[i])) * 0x100000001b3ULL;
        h ^= h >> 29;
    }
    return h;
}

// The retained signatures that agree on the type names of a prefix, by mask. A signature e is equal to
// or more general than n over the prefix exactly when e's mask holds n's and both have the same values
// outside e's mask; e is less general exactly when n's mask holds e's and both have the same values
// outside n's mask. So each group indexes its members by their values outside its own mask, and, made
// when first asked for, outside each larger mask that a signature looked for less general ones with.
struct MaskGroup {
    Mask mask;
    std::vector<std::size_t> members;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_values;
    std::map<Mask, std::unordered_map<std::uint64_t, std::vector<std::size_t>>> outside_larger;
};

struct Bucket {
    std::vector<MaskGroup> groups;
};

// The most general signatures among those of one name, in their order. Taken in order, a signature is
// dropped when a retained one is equal to it or more general, and otherwise replaces every retained one
// that it is more general than. Only signatures that agree on the type names of the positions both have
// can be equal or more general one than the other, so each is looked for only among the retained ones
// whose prefix of that length has its own hash, and there through the mask groups above: the work per
// signature grows with the number of different masks, not with the number of signatures.
std::vector<const Signature*> most_general_of_name(std::span<const Signature> of_name) {
    std::vector<const Signature*> sigs;
    std::vector<std::size_t> arities;
    for (const Signature& s : of_name) {
        sigs.push_back(&s);
        arities.push_back(s.parameters.size());
    }
    std::sort(arities.begin(), arities.end());
    arities.erase(std::unique(arities.begin(), arities.end()), arities.end());

    // The prefix lengths over which a signature of `size` positions meets the others: min(size, arity).
    std::vector<std::size_t> lengths;
    auto lengths_for = [&](std::size_t size) {
        lengths.clear();
        for (std::size_t a : arities)
            lengths.push_back(std::min(a, size));
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    };

    std::vector<bool> retained(sigs.size(), false);
    std::unordered_map<PrefixKey, Bucket, PrefixKeyHash> by_prefix;
    std::vector<std::size_t> more_general_than_old;
    // Looks through `candidates` (dropping the ones no longer retained) for those of prefix `m` that
    // `wanted` accepts; stops at the first when `first_only`.
    auto look = [&](std::vector<std::size_t>& candidates, const Signature& n, std::size_t m, auto wanted,
                    bool first_only) {
        std::erase_if(candidates, [&](std::size_t k) { return !retained[k]; });
        bool found = false;
        for (std::size_t k : candidates) {
            const Signature& e = *sigs[k];
            if (std::min(e.parameters.size(), n.parameters.size()) != m || !wanted(compare(n, e)))
                continue;
            found = true;
            more_general_than_old.push_back(k);
            if (first_only)
                break;
        }
        return found;
    };
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        const Signature& n = *sigs[i];
        const auto hashes = general_prefix_hashes(n);
        lengths_for(n.parameters.size());
        bool dropped = false;
        more_general_than_old.clear();
        for (std::size_t m : lengths) {
            auto found = by_prefix.find(PrefixKey{m, hashes[m]});
            if (found == by_prefix.end())
                continue;
            const Mask mine = type_positions(n, m);
            for (MaskGroup& g : found->second.groups) {
                if (!std::includes(g.mask.begin(), g.mask.end(), mine.begin(), mine.end()))
                    continue;
                auto at = g.by_values.find(hash_outside(n, m, g.mask));
                const std::size_t before = more_general_than_old.size();
                if (at != g.by_values.end() &&
                    look(
                        at->second, n, m,
                        [](Generality r) { return r == Generality::Equal || r == Generality::OldMore; },
                        true)) {
                    dropped = true;
                    break;
                }
                more_general_than_old.resize(before);
            }
            if (dropped)
                break;
            const std::uint64_t outside_mine = hash_outside(n, m, mine);
            for (MaskGroup& g : found->second.groups) {
                if (g.mask == mine || !std::includes(mine.begin(), mine.end(), g.mask.begin(), g.mask.end()))
                    continue;
                auto [index, fresh] = g.outside_larger.try_emplace(mine);
                if (fresh) {
                    std::erase_if(g.members, [&](std::size_t k) { return !retained[k]; });
                    for (std::size_t k : g.members)
                        index->second[hash_outside(*sigs[k], m, mine)].push_back(k);
                }
                if (auto at = index->second.find(outside_mine); at != index->second.end())
                    look(
                        at->second, n, m, [](Generality r) { return r == Generality::NewMore; }, false);
            }
        }
        if (dropped)
            continue;
        for (std::size_t k : more_general_than_old)
            retained[k] = false;
        retained[i] = true;
        for (std::size_t m : lengths) {
            Bucket& bucket = by_prefix[PrefixKey{m, hashes[m]}];
            Mask mine = type_positions(n, m);
            auto g = std::find_if(bucket.groups.begin(), bucket.groups.end(),
                                  [&](const MaskGroup& x) { return x.mask == mine; });
            if (g == bucket.groups.end()) {
                bucket.groups.push_back(MaskGroup{std::move(mine), {}, {}, {}});
                g = std::prev(bucket.groups.end());
            }
            g->members.push_back(i);
            g->by_values[hash_outside(n, m, g->mask)].push_back(i);
            for (auto& [larger, index] : g->outside_larger)
                index[hash_outside(n, m, larger)].push_back(i);
        }
    }

    std::vector<const Signature*> out;
    for (std::size_t i = 0; i < sigs.size(); ++i)
        if (retained[i])
            out.push_back(sigs[i]);
    return out;
}

// Whether no signature of `of_name` (a list without repeats) can be equal to or more general than another:
// all have the same length, and no position holds a type in one signature and a value of that type in
// another. Then every one of them is among the most general.
bool none_more_general(std::span<const Signature> of_name) {
    std::unordered_set<std::uint64_t> typed, valued;
    const auto key = [](std::size_t position, Symbol type) -> std::uint64_t {
        return type.hash() * 0x9e3779b97f4a7c15ULL + position;
    };
    for (const Signature& s : of_name) {
        if (s.parameters.size() != of_name.front().parameters.size())
            return false;
        for (std::size_t i = 0; i < s.parameters.size(); ++i) {
            if (const auto* t = std::get_if<Parameter::Type>(&s.parameters[i].value))
                typed.insert(key(i, t->name));
            else if (const auto* v = std::get_if<ConcreteValue>(&s.parameters[i].value))
                valued.insert(key(i, type_name(*v)));
        }
    }
    // Keys that only collide make the answer false, which leaves the search to find out.
    return std::none_of(typed.begin(), typed.end(), [&](std::uint64_t k) { return valued.contains(k); });
}

// The one position holding a boolean, integer or string value, when the signature has exactly one
// value position and it is not a typed literal.
std::optional<std::size_t> grouped_position(const Signature& s) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < s.parameters.size(); ++i) {
        if (std::holds_alternative<ConcreteValue>(s.parameters[i].value)) {
            if (found)
                return std::nullopt;
            found = i;
        }
    }
    if (found && std::get<ConcreteValue>(s.parameters[*found].value).kind() == ConcreteValue::Kind::Literal)
        return std::nullopt;
    return found;
}

struct Group {
    const Signature* shape; // the first member; only the grouped position differs among members
    std::size_t position;
    // The members' values at the position, read in place: put in order, once each, before printing.
    std::vector<const Parameter*> alternatives;
    // The next group with the same key (`group_key`), in creation order.
    std::size_t next_of_key;
};
constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

// The first group of each key (`group_key`) among one name's signatures, in one open-addressed table
// reused from name to name: a union has a run for each of thousands of names, and a hash map for each
// would cost a bucket array and a node per key.
class FirstOfKey {
public:
    // Empties the table for a name of at most `count` keys, keeping it at most half full.
    void reset(std::size_t count) {
        if (2 * count > slots_.size()) {
            slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * count)), Slot{});
        } else {
            for (std::size_t at : filled_)
                slots_[at] = Slot{};
        }
        filled_.clear();
    }
    // The first group of `key`, which becomes `group` when the key is new; true when it is.
    std::pair<std::size_t, bool> try_emplace(std::uint64_t key, std::size_t group) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = (key ^ (key >> 32)) & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.group == kNoGroup) {
                slot = Slot{key, group};
                filled_.push_back(at);
                return {group, true};
            }
            if (slot.key == key)
                return {slot.group, false};
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::size_t group = kNoGroup;
    };
    std::vector<Slot> slots_;
    // The slots taken since the last reset, which are all a small name's reset clears.
    std::vector<std::size_t> filled_;
};

bool joins(const Group& g, const Signature& s, std::size_t position) {
    if (g.position != position || g.shape->parameters.size() != s.parameters.size())
        return false;
    for (std::size_t i = 0; i < s.parameters.size(); ++i)
        if (i != position && !(s.parameters[i] == g.shape->parameters[i]))
            return false;
    return std::get<ConcreteValue>(g.alternatives.front()->value).kind() ==
           std::get<ConcreteValue>(s.parameters[position].value).kind();
}

std::uint64_t parameter_hash(const Parameter& p) {
    std::uint64_t h = p.value.index();
    if (const auto* t = std::get_if<Parameter::Type>(&p.value)) {
        h = t->name.hash();
    } else if (const auto* v = std::get_if<ConcreteValue>(&p.value)) {
        h = static_cast<std::uint64_t>(v->kind()) * 0x9e3779b97f4a7c15ULL;
        if (const auto* b = v->as_boolean())
            h ^= *b ? 1 : 2;
        else if (const auto* n = v->as_number())
            h ^= std::hash<std::int64_t>{}(*n);
        else if (const auto* str = v->as_string())
            h ^= std::hash<std::string_view>{}(*str);
        else if (const auto* l = v->as_literal())
            h ^= l->tag.hash() * 31 + std::hash<std::string_view>{}(l->id);
    }
    return h;
}

// What every member of a group shares: the grouped position, the size, the other parameters and the kind
// of the grouped value. Equal keys are necessary for `joins`, not sufficient.
std::uint64_t group_key(const Signature& s, std::size_t position) {
    std::uint64_t h = (position + 1) * 0x100000001b3ULL ^ s.parameters.size();
    for (std::size_t i = 0; i < s.parameters.size(); ++i) {
        const std::uint64_t x =
            i == position ? static_cast<std::uint64_t>(std::get<ConcreteValue>(s.parameters[i].value).kind())
                          : parameter_hash(s.parameters[i]);
        h = (h ^ x) * 0x100000001b3ULL;
        h ^= h >> 31;
    }
    return h;
}

void append_parameters(std::string& out, const std::vector<Parameter>& params, std::size_t from,
                       std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        append_parameter(out, "\n        "sv, params[i], ","sv);
}

// The union of tuple types for one reduced, ordered signature list.
// Takes the text rendered so far when it has grown past a chunk, and leaves `out` empty; a module rendered
// as one string has none.
using Drain = std::function<void(std::string&)>;

void render_union(std::string& out, const std::vector<const Signature*>& signatures, const Drain& drain) {
    // The groups and singles of one name at a time, which keep their room for the next: a union has
    // a run for each of thousands of names, most of a few signatures. Only the first `used` groups are
    // the current name's; the others keep their lists of alternatives for later names.
    std::vector<Group> groups;
    std::size_t used = 0;
    std::vector<const Signature*> singles;
    FirstOfKey first_of_key;
    std::string head;
    for (std::size_t begin = 0; begin < signatures.size();) {
        std::size_t end = begin;
        while (end < signatures.size() && signatures[end]->name == signatures[begin]->name)
            ++end;
        used = 0;
        singles.clear();
        first_of_key.reset(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const Signature& s = *signatures[i];
            auto position = grouped_position(s);
            if (!position) {
                singles.push_back(&s);
                continue;
            }
            // Only groups with the same key can take the signature; the first of them that does, in
            // creation order, is the one it joins.
            const auto [first, fresh] = first_of_key.try_emplace(group_key(s, *position), used);
            std::size_t group = first;
            while (!fresh && !joins(groups[group], s, *position)) {
                if (groups[group].next_of_key == kNoGroup) {
                    groups[group].next_of_key = used;
                    group = used;
                    break;
                }
                group = groups[group].next_of_key;
            }
            if (group == used) {
                if (used == groups.size())
                    groups.emplace_back();
                Group& g = groups[used++];
                g.shape = &s;
                g.position = *position;
                g.alternatives.clear();
                g.next_of_key = kNoGroup;
            }
            groups[group].alternatives.push_back(&s.parameters[*position]);
        }
        head = "\n    | [\n        ";
        append_all(head, Quoted{signatures[begin]->name.view()}, ","sv);
        for (std::size_t k = 0; k < used; ++k) {
            Group& g = groups[k];
            auto& alternatives = g.alternatives;
            std::sort(alternatives.begin(), alternatives.end(),
                      [](const Parameter* a, const Parameter* b) { return *a < *b; });
            alternatives.erase(std::unique(alternatives.begin(), alternatives.end(),
                                           [](const Parameter* a, const Parameter* b) { return *a == *b; }),
                               alternatives.end());
            out += head;
            append_parameters(out, g.shape->parameters, 0, g.position);
            if (alternatives.size() == 1) {
                append_parameter(out, "\n        "sv, *alternatives.front(), ","sv);
            } else {
                out += "\n        ("sv;
                for (const Parameter* alternative : alternatives)
                    append_parameter(out, "\n          | "sv, *alternative, {});
                out += "\n        ),"sv;
            }
            append_parameters(out, g.shape->parameters, g.position + 1, g.shape->parameters.size());
            out += "\n      ]"sv;
            if (drain)
                drain(out);
        }
        for (const Signature* s : singles) {
            out += head;
            append_parameters(out, s->parameters, 0, s->parameters.size());
            out += "\n      ]"sv;
            if (drain)
                drain(out);
        }
        begin = end;
    }
}

// The most general signatures of the list, in its order (`most_general`), without copies.
std::vector<const Signature*> most_general_in(std::span<const Signature> signatures) {
    std::vector<const Signature*> out;
    // The list is ordered by name first, so each name is one run; names never compare with each other.
    for (std::size_t begin = 0; begin < signatures.size();) {
        std::size_t end = begin + 1;
        while (end < signatures.size() && signatures[end].name == signatures[begin].name)
            ++end;
        const auto of_name = signatures.subspan(begin, end - begin);
        if (none_more_general(of_name)) {
            for (const Signature& s : of_name)
                out.push_back(&s);
        } else {
            auto reduced = most_general_of_name(of_name);
            out.insert(out.end(), reduced.begin(), reduced.end());
        }
        begin = end;
    }
    return out;
}

void render_names(std::string& out, std::string_view key, const std::vector<std::string>& names) {
    if (names.empty()) {
        out += fmt::format("    {}: [],\n", key);
        return;
    }
    out += fmt::format("    {}: [\n", key);
    for (const auto& name : names)
        out += "      " + typescript::quoted(name) + ",\n";
    out += "    ],\n";
}

bool written(const Resource& r) {
    return !(r.name == "global" && r.data.roles.empty() && r.data.permissions.empty());
}

} // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    base::text::escape_into(out, text, [](std::string& o, const base::text::Utf8Char& c, std::string_view) {
        if (const auto e = base::text::short_escape(c.code_point);
            c.valid && c.code_point != 0 && !e.empty()) {
            o += e;
            return true;
        }
        if (!c.valid || invisible(c.code_point)) {
            base::text::append_code_point_escape(o, c.code_point);
            return true;
        }
        return false;
    });
    out += '"';
    return out;
}

std::vector<Signature> most_general(std::span<const Signature> signatures) {
    std::vector<Signature> out;
    for (const Signature* s : most_general_in(signatures))
        out.push_back(*s);
    return out;
}

namespace {

// The module text into `out`, which `drain` (when set) empties on the way.
void render_module_into(std::string& out, std::span<const Signature> facts,
                        std::span<const Signature> queries, const std::vector<Resource>& resources,
                        Kinds kinds, std::span<const std::string> files, const Drain& drain) {
    out += "// Manually editing this file is discouraged. It was generated with:\n";
    out += "// $ vek-cloud generate-types typescript ";
    for (std::size_t i = 0; i < files.size(); ++i)
        out += (i == 0 ? "" : " ") + files[i];
    out += "\n";

    if (kinds.resources) {
        out += "export const ZarnResources = {\n";
        for (const Resource& r : resources) {
            if (!written(r))
                continue;
            out += "  " + typescript::quoted(r.name) + ": {\n";
            render_names(out, "roles", r.data.roles);
            render_names(out, "permissions", r.data.permissions);
            if (r.data.relations.empty()) {
                out += "    relations: {},\n";
            } else {
                out += "    relations: {\n";
                for (const auto& [relation, type] : r.data.relations)
                    out += "      " + typescript::quoted(relation) + ": " + typescript::quoted(type) + ",\n";
                out += "    },\n";
            }
            out += "  },\n";
        }
        out += "} as const;\n";
    }

    out += "export type ZarnTypes = {\n";
    auto signature_member = [&](std::string_view key, std::span<const Signature> signatures) {
        const auto reduced = most_general_in(signatures);
        if (reduced.empty()) {
            out += fmt::format("  {}: never;\n", key);
        } else {
            out += fmt::format("  {}:", key);
            render_union(out, reduced, drain);
            out += ";\n";
        }
    };
    if (kinds.facts)
        signature_member("fact", facts);
    if (kinds.queries)
        signature_member("query", queries);
    if (kinds.resources) {
        out += "  resources: {\n";
        for (const Resource& r : resources) {
            if (!written(r))
                continue;
            const std::string name = typescript::quoted(r.name);
            out += "    " + name + ": {\n";
            out += "      roles: (typeof ZarnResources)[" + name + "][\"roles\"][number];\n";
            out += "      permissions: (typeof ZarnResources)[" + name + "][\"permissions\"][number];\n";
            if (r.name != "global")
                out += "      relations: keyof (typeof ZarnResources)[" + name + "][\"relations\"];\n";
            out += "    };\n";
        }
        out += "  };\n";
    }
    out += "};\n";
}

} // namespace

std::string render_module(std::span<const Signature> facts, std::span<const Signature> queries,
                          const std::vector<Resource>& resources, Kinds kinds,
                          std::span<const std::string> files) {
    std::string out;
    render_module_into(out, facts, queries, resources, kinds, files, nullptr);
    return out;
}

commands::Outcome generate(const zarn_core::Zarn& zarn, Kinds kinds, std::span<const std::string> files) {
    zarn_core::qe::SignatureList facts;
    zarn_core::qe::SignatureList queries;
    if (kinds.facts || kinds.queries) {
        auto signatures = zarn.signatures();
        if (!signatures)
            return std::unexpected(commands::failure(std::string(kSignaturesFailed)));
        facts = std::move(signatures->facts);
        queries = std::move(signatures->queries);
    }
    std::vector<Resource> resources;
    if (kinds.resources) {
        zarn.with_kb([&](const zarn_core::kb::KnowledgeBase& kb) {
            for (const auto& [name, block] : kb.resource_blocks)
                if (name != "Resource" && name != "Actor")
                    resources.push_back(Resource{name, api::ResourceBlockData::from(block)});
        });
        std::sort(resources.begin(), resources.end(),
                  [](const Resource& a, const Resource& b) { return a.name < b.name; });
    }
    // The module goes out in chunks as it is rendered: a large policy's module is megabytes, and as one
    // string, grown by doubling, it would need a new contiguous block at each doubling beside the signatures
    // still held. A reader that went away (closed pipe) is no reason to fail.
    constexpr std::size_t kChunk = 64 * 1024;
    const auto write = [](std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        text.clear();
    };
    std::string text;
    text.reserve(2 * kChunk);
    render_module_into(text, facts, queries, resources, kinds, files, [&](std::string& out) {
        if (out.size() >= kChunk)
            write(out);
    });
    text += "\n";
    write(text);
    std::fflush(stdout);
    return {};
}

} // namespace cli::typescript

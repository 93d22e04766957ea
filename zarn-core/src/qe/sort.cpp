// Canonical order of a state's pending facts and table calls.

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "log.hpp"
#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe::stream::sort {

namespace {

// Bound parameter (type, name) before typed (type) before untyped.
struct ArgKind {
    // The defaulted comparison goes field by field, so rank decides first; the default 2 puts an
    // argument with neither bound parameter nor type last.
    int rank = 2;
    std::string type;
    std::string name;
    friend auto operator<=>(const ArgKind&, const ArgKind&) = default;
};

// A concrete value gets no rank of its own. It falls through to its type, so an argument bound to
// 5 and an unbound one typed Integer both give {1, "Integer", ""}; only the values in FinalKey
// tell them apart.
ArgKind arg_kind(const SubMap& sub, const Nom& n) {
    auto r = resolve_val(sub, n);
    if (r) {
        if (const auto* p = r->val()->as_bind_param())
            return ArgKind{0, p->type_.text(), p->name};
    }
    if (auto t = resolve_type(sub, Val::var(n)))
        return ArgKind{1, t->text(), {}};
    return ArgKind{};
}

// An argument that resolves to nothing gives nullopt, which orders before any value.
std::optional<zarn_ast::terms::ConcreteValue> concrete_of(const SubMap& sub, const Nom& n) {
    auto r = resolve_val(sub, n);
    if (!r)
        return std::nullopt;
    return to_concrete(*r->val());
}

// Follows variable-to-variable links and returns the last variable, not its value: with a -> b ->
// 5 the result is b. Aliased variables thus share one entry in the numbering. The links must not
// form a cycle, or the loop would not end.
Nom terminal(const SubMap& sub, const Nom& n) {
    Nom cur = n;
    for (;;) {
        const Substitution* e = sub.find(cur);
        if (!e || !e->val() || !e->val()->is_var())
            return cur;
        cur = *e->val()->as_var();
    }
}

std::vector<ArgKind> kinds_of(const SubMap& sub, const std::vector<Nom>& args) {
    std::vector<ArgKind> out;
    out.reserve(args.size());
    for (const auto& a : args)
        out.push_back(arg_kind(sub, a));
    return out;
}

using Numbering = std::unordered_map<Nom, std::vector<std::uint64_t>>;

// Applies the order `perm` (new position -> old position) to `v` in place.
template <class T> void apply_permutation(std::vector<T>& v, std::vector<std::size_t> perm) {
    // `perm` must hold each index of `v` exactly once. With v = [a, b, c] and perm = [2, 0, 1],
    // step 0 swaps positions 0 and 2 to give [c, b, a], step 1 swaps 1 and 2 to give [c, a, b],
    // and step 2 finds its element in place.
    std::vector<std::size_t> where(perm.size());
    std::iota(where.begin(), where.end(), 0);
    std::vector<std::size_t> at(perm.size());
    std::iota(at.begin(), at.end(), 0);
    // at[i]: which original element currently sits at i; where[o]: where original o sits now.
    for (std::size_t i = 0; i < perm.size(); ++i) {
        std::size_t want = perm[i];
        std::size_t from = where[want];
        if (from == i)
            continue;
        std::swap(v[i], v[from]);
        std::size_t displaced = at[i];
        at[from] = displaced;
        where[displaced] = from;
        at[i] = want;
        where[want] = i;
    }
}

// Sorts `items` by (shape, position); true when afterwards no two neighbours share a shape.
template <class T, class ShapeFn> bool sort_by_shape(std::vector<T>& items, ShapeFn shape_of) {
    using Shape = decltype(shape_of(items.front()));
    // Keys are computed once per item and sorted apart from the items. The index as second member
    // keeps items of equal shape in their incoming order.
    std::vector<std::pair<Shape, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        keys.emplace_back(shape_of(items[i]), i);
    std::sort(keys.begin(), keys.end());
    bool distinct = true;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        if (keys[i].first == keys[i + 1].first)
            distinct = false;
    }
    std::vector<std::size_t> perm;
    perm.reserve(keys.size());
    for (const auto& k : keys)
        perm.push_back(k.second);
    apply_permutation(items, std::move(perm));
    return distinct;
}

// Per argument the first number of its terminal, when it has one.
std::vector<std::optional<std::uint64_t>> known_numbers(const SubMap& sub, const std::vector<Nom>& args,
                                                        const Numbering& numbering) {
    std::vector<std::optional<std::uint64_t>> out;
    out.reserve(args.size());
    for (const auto& a : args) {
        auto it = numbering.find(terminal(sub, a));
        // An argument without a number yet becomes nullopt, which sorts ahead of any number.
        if (it != numbering.end() && !it->second.empty())
            out.push_back(it->second.front());
        else
            out.push_back(std::nullopt);
    }
    return out;
}

// Numbers the variables of a list already in shape order.
template <class T, class ShapeFn, class ArgsFn>
void number_variables(const std::vector<T>& items, const SubMap& sub, ShapeFn shape_of, ArgsFn args_of,
                      Numbering& numbering, std::uint64_t& counter) {
    // Each pass of the outer loop takes one run of equal shapes, i to j. This relies on the list
    // being sorted by shape; otherwise equal shapes could end up in separate runs.
    std::size_t i = 0;
    while (i < items.size()) {
        auto shape = shape_of(items[i]);
        std::size_t j = i + 1;
        while (j < items.size() && shape_of(items[j]) == shape)
            ++j;
        // Order the run by what is already known about its arguments.
        std::vector<std::size_t> order(j - i);
        std::iota(order.begin(), order.end(), i);
        if (order.size() > 1) {
            std::vector<std::pair<std::vector<std::optional<std::uint64_t>>, std::size_t>> keys;
            for (std::size_t k = i; k < j; ++k)
                keys.emplace_back(known_numbers(sub, args_of(items[k]), numbering), k);
            std::sort(keys.begin(), keys.end());
            for (std::size_t k = 0; k < keys.size(); ++k)
                order[k] = keys[k].second;
        }
        std::size_t k = 0;
        while (k < order.size()) {
            // The group's end is found before any of its members is numbered, since numbering
            // changes what known_numbers returns.
            auto key0 = known_numbers(sub, args_of(items[order[k]]), numbering);
            std::size_t m = k + 1;
            while (m < order.size() && known_numbers(sub, args_of(items[order[m]]), numbering) == key0)
                ++m;
            // Equal shapes hold equally many argument kinds, so the first member's count serves
            // for the whole group.
            const std::size_t nargs = args_of(items[order[k]]).size();
            for (std::size_t e = k; e < m; ++e) {
                const auto& args = args_of(items[order[e]]);
                for (std::size_t p = 0; p < args.size(); ++p)
                    numbering[terminal(sub, args[p])].push_back(counter + p);
            }
            counter += nargs;
            k = m;
        }
        i = j;
    }
}

// Field order is the order of comparison: head and kinds repeat the shape, so numbers and then
// values only reorder items within one shape. The position makes every key unique and leaves full
// ties in their current order.
template <class Head> struct FinalKey {
    Head head;
    std::vector<ArgKind> kinds;
    std::vector<std::vector<std::uint64_t>> numbers;
    std::vector<std::optional<zarn_ast::terms::ConcreteValue>> values;
    std::size_t position;
    friend auto operator<=>(const FinalKey&, const FinalKey&) = default;
};

template <class T, class HeadFn, class ArgsFn>
void sort_by_final_key(std::vector<T>& items, const SubMap& sub, const Numbering& numbering, HeadFn head_of,
                       ArgsFn args_of) {
    using Head = decltype(head_of(items.front()));
    std::vector<FinalKey<Head>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& args = args_of(items[i]);
        FinalKey<Head> k{head_of(items[i]), kinds_of(sub, args), {}, {}, i};
        for (const auto& a : args) {
            auto it = numbering.find(terminal(sub, a));
            k.numbers.push_back(it == numbering.end() ? std::vector<std::uint64_t>{} : it->second);
            k.values.push_back(concrete_of(sub, a));
        }
        keys.push_back(std::move(k));
    }
    // Sorting must finish before the items move: a head may point into an item, as KeyRef does.
    // Afterwards only the positions are read.
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> perm;
    perm.reserve(keys.size());
    for (const auto& k : keys)
        perm.push_back(k.position);
    apply_permutation(items, std::move(perm));
}

// Compares the keys pointed at, not the addresses, and spares a copy of the key for each call. It
// holds only while the calls stay where they are.
struct KeyRef {
    const rules::CacheKey* key;
    friend bool operator==(const KeyRef& a, const KeyRef& b) { return *a.key == *b.key; }
    friend std::strong_ordering operator<=>(const KeyRef& a, const KeyRef& b) { return *a.key <=> *b.key; }
};

} // namespace

void canonicalize_calls_in_state(State& s, const std::vector<Nom>& roots) {
    const SubMap& sub = s.sub;
    auto fact_shape = [&](const PendingFact& f) {
        return std::pair{f.predicate.text(), kinds_of(sub, f.args)};
    };
    auto call_shape = [&](const TableCall& c) { return std::pair{c.key, kinds_of(sub, c.args)}; };
    auto fact_args = [](const PendingFact& f) -> const std::vector<Nom>& { return f.args; };
    auto call_args = [](const TableCall& c) -> const std::vector<Nom>& { return c.args; };

    bool facts_distinct = true;
    bool calls_distinct = true;
    // A list of fewer than two items is already in order and counts as distinct, so mut() is not
    // called on it.
    if (s.facts.size() > 1)
        facts_distinct = sort_by_shape(s.facts.mut(), fact_shape);
    if (s.table_calls.size() > 1)
        calls_distinct = sort_by_shape(s.table_calls.mut(), call_shape);
    // Without ties the shapes alone fix the order of both lists, and no numbering is needed to
    // separate items.
    if (facts_distinct && calls_distinct)
        return;

    Numbering numbering;
    std::uint64_t counter = 0;
    // Roots take the lowest numbers in the order given, so that order affects the result. Two
    // roots that end at one terminal give it both numbers, such as [0, 1].
    for (const auto& r : roots)
        numbering[terminal(sub, r)].push_back(counter++);
    // Facts go first, so their numbers help order calls of equal shape; swapping the two lines
    // would change the resulting order.
    number_variables(s.facts.get(), sub, fact_shape, fact_args, numbering, counter);
    number_variables(s.table_calls.get(), sub, call_shape, call_args, numbering, counter);

    // Only now does the numbering cover both lists, so facts that tied earlier can be separated by
    // the calls their variables appear in.
    if (s.facts.size() > 1)
        sort_by_final_key(
            s.facts.mut(), sub, numbering, [](const PendingFact& f) { return f.predicate.text(); },
            fact_args);
    if (s.table_calls.size() > 1)
        sort_by_final_key(
            s.table_calls.mut(), sub, numbering, [](const TableCall& c) { return KeyRef{&c.key}; },
            call_args);

    if (!s.negated_subqueries.empty_list()) {
        for (auto& q : s.negated_subqueries.mut()) {
            // Each inner state starts a fresh numbering from 0, with the subquery's own variables
            // as roots.
            for (auto& st : q.states)
                canonicalize_calls_in_state(st, q.vars);
        }
    }
}

} // namespace zarn_core::qe::stream::sort

namespace zarn_core::qe::stream {

void canonicalize_calls(State& s, const std::vector<Nom>& noms) {
    // The level is checked first because debug(s) would otherwise build the state's whole text on
    // every call, even with logging off.
    if (log::enabled(log::Level::Debug, kStreamTarget))
        log::debug(kStreamTarget, "canonicalize_calls::before state={}", debug(s));
    sort::canonicalize_calls_in_state(s, noms);
    if (log::enabled(log::Level::Debug, kStreamTarget))
        log::debug(kStreamTarget, "canonicalize_calls::done state={}", debug(s));
}

} // namespace zarn_core::qe::stream

// The signatures of a query result: the argument types of the query and of the facts its answers need.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quick_hash.hpp"
#include "resolve.hpp"
#include "table_keys.hpp"
#include "zarn_core/qe/optimizations.hpp"
#include "zarn_core/qe/query.hpp"

namespace zarn_core::qe::query {

namespace {

// A map from variables to values that scans a short list and indexes a long one: most states have a
// few dozen variables, which a scan finds faster than a hash table.
template <class V> class NomMap {
public:
    V* find(const Nom& n) {
        if (index_.empty()) {
            for (auto& [k, v] : items_)
                if (k == n)
                    return &v;
            return nullptr;
        }
        auto it = index_.find(n);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    const V* find(const Nom& n) const { return const_cast<NomMap*>(this)->find(n); }
    // The value of `n`, added as `V{}` when missing. Adding moves the values already there.
    V& operator[](const Nom& n) {
        if (V* old = find(n))
            return *old;
        items_.emplace_back(n, V{});
        if (!index_.empty()) {
            index_.emplace(n, items_.size() - 1);
        } else if (items_.size() > kScanned) {
            for (std::size_t i = 0; i < items_.size(); ++i)
                index_.emplace(items_[i].first, i);
        }
        return items_.back().second;
    }
    void clear() {
        items_.clear();
        index_.clear();
    }

private:
    static constexpr std::size_t kScanned = 32;
    std::vector<std::pair<Nom, V>> items_;
    std::unordered_map<Nom, std::size_t> index_;
};

// The substitutions of one state as `State::canonicalize_substitutions` leaves them, read without
// rewriting the state: the rewrites go to a small overlay over the state's own map. Rewriting the map
// itself would copy every chunk that the state shares with its siblings and rebuild it in the pruning,
// only for the extraction to read a handful of variables and drop the state.
class CanonicalView {
public:
    void reset(const State& s, const std::vector<Nom>& extra_noms) {
        sub_ = &s.sub;
        slots_.clear();
        const auto keep = [&](const Nom& n) {
            // The slot of `n`, which holds until another variable is added.
            Slot& self = slots_[n];
            self.kept = true;
            // The entry of `n` as the view reads it, through the slot already found.
            const Substitution* own = self.overlaid ? (self.entry ? &*self.entry : nullptr) : sub_->find(n);
            // A variable without a value, or bound to a value directly, is already in canonical form.
            if (!own || !own->val() || !own->val()->is_var())
                return;
            // The resolution starts from the entry already found.
            const auto r = stream::resolve_ref_from([&](const Nom& m) { return find(m, false); }, n, own);
            const Nom* t = r.terminal;
            if (!t) {
                self.overlay(Substitution{*r.val, r.type ? std::optional<Sym>(*r.type) : std::nullopt});
                return;
            }
            if (*t == n)
                return;
            Nom term = *t;
            if (const Slot* slot = slots_.find(term); slot && slot->kept) {
                self.overlay(Substitution{Val::var(term), std::nullopt});
                return;
            }
            // The first of a group of joined variables becomes the one the others point at.
            std::optional<Substitution> old;
            if (const Substitution* e = find(term, false))
                old = *e;
            self.overlay(std::move(old));
            slots_[term].overlay(Substitution{Val::var(n), std::nullopt});
        };
        // The same variables, in the same order, as the canonicalisation walks.
        const auto walk = [&](const std::vector<Nom>& noms) {
            for (const auto& n : noms)
                keep(n);
        };
        for (const auto& f : s.facts)
            walk(f.args);
        for (const auto& c : s.table_calls)
            walk(c.args);
        walk(extra_noms);
        for (const auto& q : s.negated_subqueries)
            walk(q.vars);
    }

    // What `n` resolves to once the entries of variables outside the walk are pruned, read in place: the
    // pointers hold until the next reset.
    stream::ResolvedRef resolved(const Nom& n) const { return resolve_ref(n, true); }
    // What `n` admits.
    Parameter parameter(const Nom& n) const {
        const auto r = stream::resolve_through([&](const Nom& m) { return find(m, true); }, n);
        return r ? Parameter::from(*r) : Parameter::free();
    }

private:
    // The entry of `n`: the overlay's when it has one (nothing when removed there), else the state's.
    const Substitution* find(const Nom& n, bool pruned) const {
        const Slot* slot = slots_.find(n);
        if (pruned && !(slot && slot->kept))
            return nullptr;
        if (slot && slot->overlaid)
            return slot->entry ? &*slot->entry : nullptr;
        return sub_->find(n);
    }

    // `stream::resolve_val` over the overlaid entries, without copies.
    stream::ResolvedRef resolve_ref(const Nom& n, bool pruned) const {
        return stream::resolve_ref_through([&](const Nom& m) { return find(m, pruned); }, n);
    }

    // What the view knows of a variable beyond the state's map, in one place so that a lookup scans once.
    struct Slot {
        // Among the variables walked, whose entries the pruning keeps.
        bool kept = false;
        // `entry` replaces the state's entry (nothing: removed).
        bool overlaid = false;
        std::optional<Substitution> entry;

        void overlay(std::optional<Substitution> e) {
            overlaid = true;
            entry = std::move(e);
        }
    };

    const stream::SubMap* sub_ = nullptr;
    NomMap<Slot> slots_;
};

// Signatures gathered as numbers: the number of the name, then of each parameter, among the distinct ones
// met. A large query reads a few hundred distinct parameters in many thousand signatures; as numbers they
// are hashed and compared without their texts, read from bundles without copies, and each distinct
// signature is made whole once, in order, at the end.
class SignatureIds {
public:
    using Key = std::vector<std::uint32_t>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            QuickHasher h;
            for (std::uint32_t x : k)
                h.write_u64(x);
            return static_cast<std::size_t>(h.finish());
        }
    };
    using Set = std::unordered_set<Key, KeyHash>;

    std::uint32_t name(Sym s) {
        const auto [it, added] = name_ids_.try_emplace(s, static_cast<std::uint32_t>(names_.size()));
        if (added)
            names_.push_back(s);
        return it->second;
    }
    std::uint32_t parameter(Parameter p) {
        const auto [it, added] =
            parameter_ids_.try_emplace(std::move(p), static_cast<std::uint32_t>(parameters_.size()));
        if (added)
            parameters_.push_back(&it->first);
        return it->second;
    }
    // The number of the parameter that a resolution admits (what `Parameter::from` gives for the entry it
    // stands for, Free for none). Values and types are numbered as they are, so that the parameter is made
    // only for the first of each: equal values admit equal parameters.
    std::uint32_t admitted(const stream::ResolvedRef& r) {
        if (r.val) {
            const auto [it, added] = value_ids_.try_emplace(*r.val, 0);
            if (added)
                it->second = parameter(Parameter::from(*r.val));
            return it->second;
        }
        if (r.type) {
            const auto [it, added] = type_ids_.try_emplace(*r.type, 0);
            if (added)
                it->second = parameter(Parameter::type(*r.type));
            return it->second;
        }
        if (!free_)
            free_ = parameter(Parameter::free());
        return *free_;
    }

    // The signatures of `keys` in their order (name, then parameters in turn); `keys` is left empty.
    SignatureList sorted(Set&& keys) const {
        const auto order_of = [](const auto& distinct, auto less) {
            std::vector<std::uint32_t> order(distinct.size());
            std::iota(order.begin(), order.end(), 0U);
            std::sort(order.begin(), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return less(distinct[a], distinct[b]); });
            return order;
        };
        const auto rank_of = [](const std::vector<std::uint32_t>& order) {
            std::vector<std::uint32_t> rank(order.size());
            for (std::size_t r = 0; r < order.size(); ++r)
                rank[order[r]] = static_cast<std::uint32_t>(r);
            return rank;
        };
        const auto name_rank = rank_of(order_of(names_, [](Sym a, Sym b) { return a.view() < b.view(); }));
        const auto parameter_rank =
            rank_of(order_of(parameters_, [](const Parameter* a, const Parameter* b) { return *a < *b; }));

        // Each key sorts by one integer: the rank of its name in the top bits, then one more than the rank of
        // each parameter in turn, for as many as fit, so that a key that ends early sorts first. Keys equal
        // in that integer, whose parameters did not all fit, compare rank by rank. The keys stay in the set.
        const int name_bits = std::bit_width(names_.size() - 1);
        const int parameter_bits = std::bit_width(parameters_.size());
        const auto rank_at = [&](const Key& k, std::size_t i) {
            return i == 0 ? name_rank[k[0]] : parameter_rank[k[i]] + 1;
        };
        struct Sortable {
            std::uint64_t packed;
            const Key* key;
        };
        std::vector<Sortable> sortable;
        sortable.reserve(keys.size());
        for (const Key& k : keys) {
            std::uint64_t packed = 0;
            int free_bits = 64;
            for (std::size_t i = 0; i < k.size(); ++i) {
                const int bits = i == 0 ? name_bits : parameter_bits;
                if (bits > free_bits)
                    break;
                free_bits -= bits;
                if (bits > 0)
                    packed |= std::uint64_t{rank_at(k, i)} << free_bits;
            }
            sortable.push_back(Sortable{packed, &k});
        }
        std::sort(sortable.begin(), sortable.end(), [&](const Sortable& a, const Sortable& b) {
            if (a.packed != b.packed)
                return a.packed < b.packed;
            const Key& x = *a.key;
            const Key& y = *b.key;
            for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
                if (rank_at(x, i) != rank_at(y, i))
                    return rank_at(x, i) < rank_at(y, i);
            return x.size() < y.size();
        });

        SignatureList out;
        out.reserve(sortable.size());
        for (const Sortable& at : sortable) {
            const Key& k = *at.key;
            Signature& sig = out.emplace_back();
            sig.name = names_[k.front()];
            sig.parameters.reserve(k.size() - 1);
            for (std::size_t i = 1; i < k.size(); ++i)
                sig.parameters.push_back(*parameters_[k[i]]);
        }
        keys.clear();
        return out;
    }

private:
    std::unordered_map<Sym, std::uint32_t> name_ids_;
    std::vector<Sym> names_;
    std::unordered_map<Parameter, std::uint32_t, signatures::ParameterHash> parameter_ids_;
    // The parameters by number, held by the map.
    std::vector<const Parameter*> parameters_;
    std::unordered_map<Val, std::uint32_t, QuickHash> value_ids_;
    std::unordered_map<Sym, std::uint32_t> type_ids_;
    std::optional<std::uint32_t> free_;
};

// The fact signatures a summarised bundle stands for, given the parameters its summary reads in the state,
// with those of the bundles it summarises in turn; each bundle is read once per distinct parameter list.
class BundleReader {
public:
    BundleReader(const FactBundles* bundles, SignatureIds& ids) : bundles_(bundles), ids_(ids) {}

    // False when the summary does not name a bundle of this result.
    bool add(const Parameter& at, SignatureIds::Key params, SignatureIds::Set& out) {
        const auto* value = std::get_if<zarn_ast::terms::ConcreteValue>(&at.value);
        const auto* position = value ? value->as_number() : nullptr;
        if (!bundles_ || !position || *position < 0 ||
            static_cast<std::size_t>(*position) >= bundles_->list.size())
            return false;
        pending_.emplace_back(static_cast<std::size_t>(*position), std::move(params));
        SignatureIds::Key sig;
        while (!pending_.empty()) {
            // The set keeps the parameters that its element was read with, for the reading itself.
            const auto [read, added] = read_.insert(std::move(pending_.back()));
            pending_.pop_back();
            if (!added)
                continue;
            const auto& [index, given] = *read;
            const auto args_of = [&](const FactBundle::Fact& f, SignatureIds::Key& args) {
                for (const auto& a : f.args)
                    args.push_back(a.fixed ? fixed(a) : given.at(a.at));
            };
            for (const auto& f : bundles_->list[index].facts) {
                if (f.bundle) {
                    SignatureIds::Key args;
                    args.reserve(f.args.size());
                    args_of(f, args);
                    pending_.emplace_back(*f.bundle, std::move(args));
                    continue;
                }
                // The key is reused from fact to fact; the set copies the new ones.
                sig.clear();
                sig.push_back(ids_.name(f.predicate));
                args_of(f, sig);
                out.insert(sig);
            }
        }
        return true;
    }

private:
    // The number of a fixed parameter, found once per parameter.
    std::uint32_t fixed(const FactBundle::Arg& a) {
        if (a.at >= fixed_.size())
            fixed_.resize(a.at + 1, kUnread);
        if (fixed_[a.at] == kUnread) {
            static const std::vector<Parameter> kNoneGiven;
            fixed_[a.at] = ids_.parameter(bundles_->read(a, kNoneGiven));
        }
        return fixed_[a.at];
    }

    using Read = std::pair<std::size_t, SignatureIds::Key>;
    struct ReadHash {
        std::size_t operator()(const Read& r) const noexcept {
            return SignatureIds::KeyHash{}(r.second) ^ (r.first * 0x9e3779b97f4a7c15ULL);
        }
    };
    static constexpr std::uint32_t kUnread = std::numeric_limits<std::uint32_t>::max();
    const FactBundles* bundles_;
    SignatureIds& ids_;
    std::unordered_set<Read, ReadHash> read_;
    std::vector<Read> pending_;
    // The numbers of the fixed parameters read so far, by their position (kUnread for the others).
    std::vector<std::uint32_t> fixed_;
};

} // namespace

std::expected<std::pair<SignatureList, SignatureList>, ZarnError>
QueryResult::extract_signatures(std::string_view name) && {
    auto valid = validate(std::move(*this));
    if (!valid)
        return std::unexpected(ZarnError(std::move(valid.error())));
    QueryResult r = std::move(*valid);
    std::erase_if(r.states, [&](const State& s) { return is_tautological_for_query(s, name, r.noms); });
    for (auto& [k, e] : r.table.entries()) {
        if (std::none_of(e.results.begin(), e.results.end(), [&](const State& s) { return calls_key(s, k); }))
            continue;
        auto states = e.results.take();
        std::erase_if(states, [&](const State& s) { return calls_key(s, k); });
        e.results.assign(std::move(states));
    }
    auto inlined = optimizations::inline_non_recursive_table_entries(std::move(r));
    if (!inlined)
        return std::unexpected(ZarnError(std::move(inlined.error())));
    r = std::move(*inlined);
    // Signatures come from the states alone: the tables they still call are not read again.
    r.table = rules::Table{};

    SignatureIds ids;
    SignatureIds::Set facts, queries;
    BundleReader bundles(r.fact_bundles.get(), ids);
    CanonicalView view;
    SignatureIds::Key sig;
    const auto parameter = [&](const Nom& n) { return ids.admitted(view.resolved(n)); };
    const std::uint32_t query_name = ids.name(Sym(name));
    struct Pending {
        const State* state;
        const std::vector<Nom>* extra_noms;
    };
    std::vector<Pending> nested;
    for (auto& s : r.states) {
        view.reset(s, r.noms);
        // Parameters follow the argument positions of the query call (arg10 after arg9, not after arg1).
        sig.clear();
        sig.push_back(query_name);
        if (!r.call_args.empty()) {
            for (const auto& a : r.call_args)
                sig.push_back(a ? parameter(*a) : ids.admitted(stream::ResolvedRef{}));
        } else {
            for (const auto& n : r.noms)
                sig.push_back(parameter(n));
        }
        queries.insert(sig);

        // The pending facts of the state, then those of the states of its negated subqueries at any depth,
        // each read as canonicalised against the variables of its own subquery.
        nested.clear();
        const State* current = &s;
        for (;;) {
            for (const auto& f : current->facts) {
                if (optimizations::folded_count(f.predicate)) {
                    SignatureIds::Key params;
                    params.reserve(f.args.size());
                    for (std::size_t k = 1; k < f.args.size(); ++k)
                        params.push_back(parameter(f.args[k]));
                    if (f.args.empty() ||
                        !bundles.add(view.parameter(f.args.front()), std::move(params), facts))
                        return std::unexpected(
                            ZarnError(error::RuntimeError{error::RuntimeError::InvalidQuery{
                                "a summary of folded facts names no bundle of its result"}}));
                    continue;
                }
                sig.clear();
                sig.push_back(ids.name(f.predicate));
                for (const auto& a : f.args)
                    sig.push_back(parameter(a));
                facts.insert(sig);
            }
            for (const auto& q : current->negated_subqueries)
                for (const auto& inner : q.states)
                    nested.push_back(Pending{&inner, &q.vars});
            if (nested.empty())
                break;
            current = nested.back().state;
            view.reset(*current, *nested.back().extra_noms);
            nested.pop_back();
        }
        // The state is done with: its memory goes back before the next one is read.
        s = State{};
    }
    return std::make_pair(ids.sorted(std::move(facts)), ids.sorted(std::move(queries)));
}

} // namespace zarn_core::qe::query

// The signatures of a query result: the argument types of the query and of the facts its answers need.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <unordered_map>
#include <utility>

#include "quick_hash.hpp"
#include "resolve.hpp"
#include "table_keys.hpp"
#include "zarn_core/qe/optimizations.hpp"
#include "zarn_core/qe/query.hpp"

namespace zarn_core::qe::query {

namespace {

// A map from variables to values that scans a short list and indexes a long one: most states have a
// few dozen variables, which a scan finds faster than a hash table. Variables are known by their address
// and not held: the map serves a view of one state, which holds every variable the view names for as long
// as it is read, and holding them here would count each one up and down again.
template <class V> class NomMap {
public:
    V* find(const Nom& n) {
        const void* key = n.address();
        if (index_.empty()) {
            for (auto& [k, v] : items_)
                if (k == key)
                    return &v;
            return nullptr;
        }
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    const V* find(const Nom& n) const { return const_cast<NomMap*>(this)->find(n); }
    // The value of `n`, added as `V{}` when missing. Adding moves the values already there.
    V& operator[](const Nom& n) {
        if (V* old = find(n))
            return *old;
        items_.emplace_back(n.address(), V{});
        if (!index_.empty()) {
            index_.emplace(n.address(), items_.size() - 1);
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
    std::vector<std::pair<const void*, V>> items_;
    std::unordered_map<const void*, std::size_t> index_;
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
            if (!self.overlaid && !self.found) {
                self.in_state = sub_->find(n);
                self.found = true;
            }
            // The entry of `n` as the view reads it, through the slot already found.
            const Substitution* own = self.overlaid ? (self.entry ? &*self.entry : nullptr) : self.in_state;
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
        return slot && slot->found ? slot->in_state : sub_->find(n);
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
        // `in_state` is the state's entry, found once: the variables walked are read again and again.
        bool found = false;
        const Substitution* in_state = nullptr;
        std::optional<Substitution> entry;

        void overlay(std::optional<Substitution> e) {
            overlaid = true;
            entry = std::move(e);
        }
    };

    const stream::SubMap* sub_ = nullptr;
    NomMap<Slot> slots_;
};

// Keys of numbers, each kept once, laid end to end in one list of words. A large query adds many thousand
// keys of a few words each: in a set of vectors, each new one would cost a node and a vector, two
// allocations to add and two frees to drop, where here the words only grow a list.
class IdKeys {
public:
    using Key = std::span<const std::uint32_t>;

    // Adds `k` unless an equal key is there already; true when it was added. `k` is not one of this set's
    // own keys.
    bool insert(Key k) {
        if (2 * (keys_.size() + 1) > slots_.size())
            grow();
        const auto hash = static_cast<std::uint32_t>(hash_of(k));
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const std::uint32_t slot = slots_[at];
            if (slot == kEmpty) {
                slots_[at] = static_cast<std::uint32_t>(keys_.size());
                keys_.push_back(Placed{static_cast<std::uint32_t>(words_.size()),
                                       static_cast<std::uint32_t>(k.size()), hash});
                words_.insert(words_.end(), k.begin(), k.end());
                return true;
            }
            if (keys_[slot].hash == hash && same((*this)[slot], k))
                return false;
        }
    }
    std::size_t size() const { return keys_.size(); }
    // The key added `i`th. It holds until the next key is added.
    Key operator[](std::size_t i) const { return Key(words_.data() + keys_[i].start, keys_[i].length); }
    static std::uint64_t hash_of(Key k) {
        QuickHasher h;
        for (std::uint32_t x : k)
            h.write_u64(x);
        return h.finish();
    }

private:
    // Open addressing at most half full, so that a probe ends soon at an empty slot.
    void grow() {
        slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), kEmpty);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            std::size_t at = keys_[i].hash & mask;
            while (slots_[at] != kEmpty)
                at = (at + 1) & mask;
            slots_[at] = static_cast<std::uint32_t>(i);
        }
    }

    // Word by word: keys are a few words long, shorter than a call to compare memory takes.
    static bool same(Key a, Key b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }

    struct Placed {
        // Where the key's words are, and how many.
        std::uint32_t start;
        std::uint32_t length;
        // The low half of its hash: most keys met in a probe differ there and are not compared.
        std::uint32_t hash;
    };
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> words_;
    // The keys in the order they were added.
    std::vector<Placed> keys_;
    // The number of the key in each slot.
    std::vector<std::uint32_t> slots_;
};

// Signatures gathered as numbers: the number of the name, then of each parameter, among the distinct ones
// met. A large query reads a few hundred distinct parameters in many thousand signatures; as numbers they
// are hashed and compared without their texts, read from bundles without copies, and each distinct
// signature is made whole once, in order, at the end.
class SignatureIds {
public:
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

    // The signatures of `facts` and of `queries`, each in order: by name, then by each parameter in turn.
    // Both are ranked by one ranking of the numbers; each set is dropped once read.
    std::pair<SignatureList, SignatureList> sorted(IdKeys&& facts, IdKeys&& queries) const {
        const Ranks ranks = ranked();
        SignatureList fact_list = sorted(std::move(facts), ranks);
        return {std::move(fact_list), sorted(std::move(queries), ranks)};
    }

private:
    // The rank of each name and each parameter, by number, in their order.
    struct Ranks {
        std::vector<std::uint32_t> names;
        std::vector<std::uint32_t> parameters;
    };
    Ranks ranked() const {
        const auto rank_of = [](const auto& distinct, auto less) {
            std::vector<std::uint32_t> order(distinct.size());
            std::iota(order.begin(), order.end(), 0U);
            std::sort(order.begin(), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return less(distinct[a], distinct[b]); });
            std::vector<std::uint32_t> rank(order.size());
            for (std::size_t r = 0; r < order.size(); ++r)
                rank[order[r]] = static_cast<std::uint32_t>(r);
            return rank;
        };
        return Ranks{rank_of(names_, [](Sym a, Sym b) { return a.view() < b.view(); }),
                     rank_of(parameters_, [](const Parameter* a, const Parameter* b) { return *a < *b; })};
    }

    SignatureList sorted(IdKeys&& keys, const Ranks& ranks) const {
        // Each key sorts by one integer: the rank of its name in the top bits, then one more than the rank of
        // each parameter in turn, for as many as fit, so that a key that ends early sorts first. Keys equal
        // in that integer, whose parameters did not all fit, compare rank by rank.
        const int name_bits = std::bit_width(names_.size() - 1);
        const int parameter_bits = std::bit_width(parameters_.size());
        const auto rank_at = [&](IdKeys::Key k, std::size_t i) {
            return i == 0 ? ranks.names[k[0]] : ranks.parameters[k[i]] + 1;
        };
        struct Sortable {
            std::uint64_t packed;
            std::uint32_t key;
        };
        std::vector<Sortable> sortable;
        sortable.reserve(keys.size());
        for (std::size_t at = 0; at < keys.size(); ++at) {
            const IdKeys::Key k = keys[at];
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
            sortable.push_back(Sortable{packed, static_cast<std::uint32_t>(at)});
        }
        std::sort(sortable.begin(), sortable.end(), [&](const Sortable& a, const Sortable& b) {
            if (a.packed != b.packed)
                return a.packed < b.packed;
            const IdKeys::Key x = keys[a.key];
            const IdKeys::Key y = keys[b.key];
            for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
                if (rank_at(x, i) != rank_at(y, i))
                    return rank_at(x, i) < rank_at(y, i);
            return x.size() < y.size();
        });

        SignatureList out;
        out.reserve(sortable.size());
        for (const Sortable& at : sortable) {
            const IdKeys::Key k = keys[at.key];
            std::vector<Parameter> parameters;
            parameters.reserve(k.size() - 1);
            for (std::size_t i = 1; i < k.size(); ++i)
                parameters.push_back(*parameters_[k[i]]);
            out.emplace_back(names_[k.front()], std::move(parameters));
        }
        keys = IdKeys{};
        return out;
    }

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

    // False when the summary does not name a bundle of this result, or a bundle reads a parameter that its
    // summary does not give.
    bool add(const Parameter& at, IdKeys::Key params, IdKeys& out) {
        const auto* value = std::get_if<zarn_ast::terms::ConcreteValue>(&at.value);
        const auto* position = value ? value->as_number() : nullptr;
        if (!bundles_ || !position || *position < 0 ||
            static_cast<std::size_t>(*position) >= bundles_->list.size())
            return false;
        // Bundles still to read, as the keys of `read_` (the bundle, then the parameters it is given), each
        // followed by its length: a stack of words, not of vectors.
        pending_.clear();
        pending_.push_back(static_cast<std::uint32_t>(*position));
        pending_.insert(pending_.end(), params.begin(), params.end());
        pending_.push_back(static_cast<std::uint32_t>(params.size() + 1));
        while (!pending_.empty()) {
            const std::size_t length = pending_.back();
            const std::size_t start = pending_.size() - 1 - length;
            const bool added = read_.insert(IdKeys::Key(pending_.data() + start, length));
            pending_.resize(start);
            if (!added)
                continue;
            // The key as the set keeps it, which holds: the set gains no key while the bundle is read.
            const IdKeys::Key read = read_[read_.size() - 1];
            const IdKeys::Key given = read.subspan(1);
            const auto args_of = [&](const FactBundle::Fact& f, std::vector<std::uint32_t>& args) {
                for (const auto& a : f.args) {
                    if (!a.fixed && a.at >= given.size())
                        return false;
                    args.push_back(a.fixed ? fixed(a) : given[a.at]);
                }
                return true;
            };
            for (const auto& f : bundles_->list[read.front()].facts) {
                if (f.bundle) {
                    const std::size_t from = pending_.size();
                    pending_.push_back(static_cast<std::uint32_t>(*f.bundle));
                    if (!args_of(f, pending_))
                        return false;
                    pending_.push_back(static_cast<std::uint32_t>(pending_.size() - from));
                    continue;
                }
                // The key is reused from fact to fact; the set copies the new ones.
                sig_.clear();
                sig_.push_back(ids_.name(f.predicate));
                if (!args_of(f, sig_))
                    return false;
                out.insert(sig_);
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

    static constexpr std::uint32_t kUnread = std::numeric_limits<std::uint32_t>::max();
    const FactBundles* bundles_;
    SignatureIds& ids_;
    // The bundles read so far, each with the parameters it was read with.
    IdKeys read_;
    std::vector<std::uint32_t> pending_;
    std::vector<std::uint32_t> sig_;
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
    IdKeys facts, queries;
    BundleReader bundles(r.fact_bundles.get(), ids);
    CanonicalView view;
    // Keys are made in these from state to state; the sets copy the new ones.
    std::vector<std::uint32_t> sig, params;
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
                    params.clear();
                    for (std::size_t k = 1; k < f.args.size(); ++k)
                        params.push_back(parameter(f.args[k]));
                    if (f.args.empty() || !bundles.add(view.parameter(f.args.front()), params, facts))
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
    return ids.sorted(std::move(facts), std::move(queries));
}

} // namespace zarn_core::qe::query

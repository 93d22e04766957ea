/*
 * Tells the compilation of rules which definitions a call can reach and which of them are still to
 * be called as compiled rules. Calls alike in name and constants share one shape, which gets its
 * definitions when it is made or, while deferral is on, in one pass of `settle`. Calls looked up
 * between `start_rule` and `end_rule` are also kept with the rule, to be found again by address.
 * Marking a definition static raises a counter for its name, and a changed counter makes
 * `call_rules` rebuild its list.
 */
#include "compile_cache.hpp"

#include <functional>

#include "zarn_core/qe/compiler.hpp"

namespace zarn_core::qe::compiler {

namespace {

// The seed is shifted into the result, so argument order counts: p(1, 2) and p(2, 1) normally hash
// apart.
std::size_t mix(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace

// Calls that `Same` holds equal must hash alike. A variable or the current time therefore adds
// only the index of its alternative, so p(x, 3) and p(y, 3) get one hash.
std::size_t CallShapes::Hash::operator()(const zarn_ast::Call* call) const noexcept {
    std::size_t h = call->name.hash();
    for (const auto& a : call->args) {
        const zarn_ast::Value::Variant& v = a->value;
        h = mix(h, v.index());
        if (const auto* n = std::get_if<zarn_ast::Numeric>(&v))
            h = mix(h, std::hash<std::int64_t>{}(n->value));
        else if (const auto* text = std::get_if<std::string>(&v))
            h = mix(h, std::hash<std::string_view>{}(*text));
        else if (const auto* b = std::get_if<bool>(&v))
            h = mix(h, *b ? 1 : 2);
        else if (const auto* l = std::get_if<zarn_ast::LiteralValue>(&v))
            h = mix(mix(h, l->tag.hash()), std::hash<std::string_view>{}(l->id));
    }
    return h;
}

// Variables are all alike, and so are the current times; other values must be equal.
bool CallShapes::Same::operator()(const zarn_ast::Call* a, const zarn_ast::Call* b) const noexcept {
    if (a == b)
        return true;
    // Equal lengths also keep the indexing of `b->args` in the loop within range.
    if (a->name != b->name || a->args.size() != b->args.size())
        return false;
    for (std::size_t i = 0; i < a->args.size(); ++i) {
        const zarn_ast::Value::Variant& x = a->args[i]->value;
        const zarn_ast::Value::Variant& y = b->args[i]->value;
        if (x.index() != y.index())
            return false;
        if (std::holds_alternative<zarn_ast::Symbol>(x) ||
            std::holds_alternative<zarn_ast::terms::CurrentUnixTime>(x))
            continue;
        if (!(x == y))
            return false;
    }
    return true;
}

namespace {

// A default allow rule lands in both lists, so code that wants only ordinary definitions from
// `fitting` has to skip it, as `reaches_compiled_rule` does.
void add_fitting(CallShape& s, const zarn_ast::Call& call, RuleId id, const zarn_ast::Rule& rule) {
    if (!kb::call_args_fit_rule_params(call, rule))
        return;
    s.fitting.push_back(id);
    if (rule.is_default_allow)
        s.copied_in.push_back(id);
}

} // namespace

CallShape& CallShapes::of(const zarn_ast::Call& call) {
    // The key is a pointer, hashed and compared by the call's contents, so the first call of a
    // shape must outlive the map. Elements of an unordered_map stay put on rehashing, which lets
    // `pending_` and `kept_` hold pointers to shapes.
    auto [it, made] = shapes_.try_emplace(&call);
    CallShape& s = it->second;
    if (made) {
        if (deferred_) {
            pending_.emplace_back(&call, &s);
        } else if (auto named = rules_.by_name.find(call.name); named != rules_.by_name.end()) {
            for (RuleId id : named->second)
                add_fitting(s, call, id, rules_.get(id));
        }
    }
    // Repeated calls are kept too, not just those that made a shape, so the rule's range covers
    // each lookup of its walk.
    if (walking_)
        kept_.push_back(Kept{&call, &s});
    return s;
}

void CallShapes::settle() {
    deferred_ = false;
    // Sorting by hash brings the calls of one name together; names that collide are separated by
    // the partition below.
    std::stable_sort(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
        return a.first->name.hash() < b.first->name.hash();
    });
    // Per pending shape of one name, the positions of its call's constants.
    std::vector<std::uint32_t> constants;
    // Shape k owns `constants[starts[k]]` up to `constants[starts[k + 1]]`. For p(x, 3) and p(4,
    // 5), `constants` is 1, 0, 1 and `starts` is 0, 1, 3.
    std::vector<std::uint32_t> starts;
    for (std::size_t first = 0; first < pending_.size();) {
        const zarn_ast::Symbol name = pending_[first].first->name;
        std::size_t last = first + 1;
        while (last < pending_.size() && pending_[last].first->name.hash() == name.hash())
            ++last;
        // Shapes of other names with the same hash wait for their own round.
        auto end = std::stable_partition(pending_.begin() + first, pending_.begin() + last,
                                         [&](const auto& p) { return p.first->name == name; });
        if (auto named = rules_.by_name.find(name); named != rules_.by_name.end()) {
            // What `call_args_fit_rule_params` asks of each definition, with the positions where the call
            // has a variable (which fit anything) left out once instead of for every definition: a name
            // may have thousands of definitions (a test run's setup facts).
            constants.clear();
            starts.clear();
            for (auto p = pending_.begin() + first; p != end; ++p) {
                starts.push_back(static_cast<std::uint32_t>(constants.size()));
                const auto& args = p->first->args;
                for (std::size_t i = 0; i < args.size(); ++i) {
                    if (!args[i]->is_variable())
                        constants.push_back(static_cast<std::uint32_t>(i));
                }
            }
            starts.push_back(static_cast<std::uint32_t>(constants.size()));
            for (RuleId id : named->second) {
                const zarn_ast::Rule& rule = rules_.get(id);
                std::size_t k = 0;
                for (auto p = pending_.begin() + first; p != end; ++p, ++k) {
                    const zarn_ast::Call& call = *p->first;
                    // This must come before the loop below, which indexes the rule's parameters by
                    // positions taken from the call.
                    if (call.args.size() != rule.params.size())
                        continue;
                    bool fits = true;
                    for (std::uint32_t c = starts[k]; c < starts[k + 1] && fits; ++c) {
                        const zarn_ast::Ast<zarn_ast::Value>& param = rule.params[constants[c]].term;
                        const zarn_ast::Ast<zarn_ast::Value>& arg = call.args[constants[c]];
                        // The cheap tests come first: a shared node equals itself and a variable
                        // parameter takes any constant, so values are compared only when both
                        // fail.
                        fits = param.node == arg.node || param->is_variable() || *param == *arg;
                    }
                    if (!fits)
                        continue;
                    p->second->fitting.push_back(id);
                    if (rule.is_default_allow)
                        p->second->copied_in.push_back(id);
                }
            }
        }
        // Moves past this name's shapes only, not the whole run of equal hashes. The entry at
        // `first` matches its own name, so each round advances by at least one.
        first = static_cast<std::size_t>(end - pending_.begin());
    }
    pending_.clear();
    pending_.shrink_to_fit();
}

CallShape& CallShapes::of(const zarn_ast::Call& call, RuleId in_rule) {
    if (walked(in_rule)) {
        // The match is by address, so an equal call at another address falls through to the lookup
        // by contents.
        for (const Kept& k : calls_of(in_rule)) {
            if (k.call == &call)
                return *k.shape;
        }
    }
    return of(call);
}

void CallShapes::start_rule(RuleId id) {
    if (walked_.size() <= id)
        walked_.resize(id + 1);
    walking_ = id;
    // The notes of a walk gather in these members and reach the rule's entry only in `end_rule`,
    // so they must be cleared here or the previous rule's notes would carry over.
    negation_or_comparison_ = false;
    fails_with_its_calls_ = false;
    true_body_ = false;
    walked_[id].begin = static_cast<std::uint32_t>(kept_.size());
}

void CallShapes::note_true_rule(RuleId id) {
    const auto at = static_cast<std::uint32_t>(kept_.size());
    // An empty range: with 7 calls kept so far it runs from 7 to 7, and `calls_of` gives nothing.
    // The flags follow the field order of `Walked`.
    const Walked w{at, at, false, false, true, true};
    // Rules are walked in id order: the note goes at the end.
    if (walked_.size() == id) {
        walked_.push_back(w);
        return;
    }
    if (walked_.size() < id)
        walked_.resize(id + 1);
    walked_[id] = w;
}

void CallShapes::end_rule() {
    // Needs a `start_rule` before it, since `walking_` is read without a check.
    Walked& w = walked_[*walking_];
    w.end = static_cast<std::uint32_t>(kept_.size());
    w.negation_or_comparison = negation_or_comparison_;
    w.fails_with_its_calls = fails_with_its_calls_;
    w.true_body = true_body_;
    w.walked = true;
    // From here on lookups no longer add to `kept_`, so those made during compilation leave the
    // ranges alone.
    walking_.reset();
}

TypeNames type_names(const ResourceBlocks& blocks, std::string_view written) {
    TypeNames out;
    for (const auto& name : kb::types_of(blocks, written)) {
        out.symbols.emplace_back(name);
    }
    return out;
}

CompileCache::CompileCache(const ResourceBlocks& blocks, const kb::Rules& rules,
                           std::shared_ptr<DependencyWalk> walk)
    : rules_(rules), static_(rules.definitions.size(), false), params_(rules.definitions.size()),
      extended_by_(kb::extended_by_index(blocks)), walk_(std::move(walk)) {}

// Once a slot is filled `rule` is ignored, so an id must go with the same rule each time. For p(x,
// 3) the slot holds nothing, then the value 3. An id past the end grows the table, which can
// invalidate references returned earlier.
const CompileCache::Params& CompileCache::params(RuleId id, const zarn_ast::Rule& rule) {
    if (id >= params_.size())
        params_.resize(id + 1);
    auto& slot = params_[id];
    if (!slot) {
        slot.emplace();
        slot->reserve(rule.params.size());
        for (const auto& p : rule.params)
            slot->push_back(p.term->is_variable() ? std::nullopt : std::optional<Val>(ground_value(*p.term)));
    }
    return *slot;
}

void CompileCache::mark_static(RuleId id) {
    // A repeated mark stops here, so the counter goes up once per definition.
    if (id >= static_.size() || static_[id])
        return;
    static_[id] = true;
    const zarn_ast::Symbol name = rules_.get(id).name;
    if (last_static_name_ != name) {
        last_static_name_ = name;
        last_static_generation_ = &static_generation_[name];
    }
    ++*last_static_generation_;
}

bool CompileCache::reads_stored_facts(CallShape& s, const zarn_ast::Call& call,
                                      const kb::IncludeFacts& include) {
    // The first answer stays with the shape, so every call for it must pass the same `include`.
    if (s.stored_facts < 0)
        s.stored_facts = include.contains(call.name.view()) ? 1 : 0;
    return s.stored_facts != 0;
}

// Needs the shape's definitions to be found already, as an unsettled shape has an empty list and
// gives false. With `fitting` 2, 5, 9 and both 2 and 5 static, the search stops at index 2 and the
// next one starts there.
bool CompileCache::reaches_compiled_rule(CallShape& s) {
    while (s.first_compiled < s.fitting.size()) {
        const RuleId id = s.fitting[s.first_compiled];
        if (!is_static(id) && !rules_.get(id).is_default_allow)
            return true;
        ++s.first_compiled;
    }
    return false;
}

CompileCache::CallRules CompileCache::call_rules(CallShape& s, const zarn_ast::Call& call) {
    static const goals::RuleAlternatives none = std::make_shared<const std::vector<goals::RuleAlternative>>();
    // Once every definition of the shape is static, the list is empty for good: no need to make it again
    // each time another definition of that name becomes static.
    if (!reaches_compiled_rule(s))
        return CallRules{none, &s.copied_in};
    if (!s.static_generation)
        s.static_generation = &static_generation_[call.name];
    const std::uint64_t generation = *s.static_generation;
    // A shape starts with the largest possible generation, so its first request builds the list
    // even at count 0. If it was built at count 4 and another definition of the name turns static,
    // 5 differs and it is built again.
    if (s.generation != generation) {
        // A fresh vector is made instead of changing the old one, which earlier callers may still
        // share.
        auto compiled = std::make_shared<std::vector<goals::RuleAlternative>>();
        for (std::size_t k = s.first_compiled; k < s.fitting.size(); ++k) {
            const RuleId id = s.fitting[k];
            const zarn_ast::Rule& rule = rules_.get(id);
            if (rule.is_default_allow || is_static(id))
                continue;
            goals::RuleAlternative alt{id, rule.source_info, {}, {}};
            const Params& ps = params(id, rule);
            // A rule p(x, 3) gives position 0 in `passed` and position 1 with the value 3 in
            // `ground`.
            for (std::size_t i = 0; i < ps.size() && i < call.args.size(); ++i) {
                if (ps[i])
                    alt.ground.emplace_back(i, *ps[i]);
                else
                    alt.passed.push_back(i);
            }
            compiled->push_back(std::move(alt));
        }
        s.compiled = std::move(compiled);
        s.generation = generation;
    }
    return CallRules{s.compiled, &s.copied_in};
}

const TypeNames& CompileCache::types_of(zarn_ast::Symbol written) {
    auto [it, made] = types_.try_emplace(written);
    // An empty result is kept as well, so a name that admits no types is not looked up twice.
    if (made) {
        for (const auto& name : kb::types_of(extended_by_, written.view())) {
            it->second.symbols.emplace_back(name);
        }
    }
    return it->second;
}

} // namespace zarn_core::qe::compiler

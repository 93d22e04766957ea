// The rule store: rules by id and by name, and which rules a call can reach.

#include <algorithm>

#include <fmt/format.h>

#include "kb/invariant.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

// A rule's id is its index in `definitions`, so the id is taken before the push: with five rules
// stored, the next one gets id 5.
void Rules::insert_def(RulePtr rule) {
    const RuleId id = definitions.size();
    // The name is read here because the next statement moves `rule` away.
    by_name[rule->name].push_back(id);
    definitions.push_back(std::move(rule));
}

void Rules::insert_defs(std::vector<RulePtr> rules) {
    // Remembers where each name's id list lives, so `by_name` is looked up once per distinct name
    // of the batch. The pointers must stay valid while later names are inserted into `by_name`.
    std::vector<std::pair<Symbol, std::vector<RuleId>*>> ids_of;
    definitions.reserve(definitions.size() + rules.size());
    for (auto& rule : rules) {
        auto known =
            std::find_if(ids_of.begin(), ids_of.end(), [&](const auto& e) { return e.first == rule->name; });
        if (known == ids_of.end()) {
            known = ids_of.emplace(ids_of.end(), rule->name, &by_name[rule->name]);
        }
        known->second->push_back(definitions.size());
        definitions.push_back(std::move(rule));
    }
}

const Rule& Rules::get(RuleId id) const {
    if (id >= definitions.size()) {
        invariant_broken(fmt::format("Invariant: Rule definition for {} is missing.", id));
    }
    return *definitions[id];
}

// Compares arity and literal values only; a parameter's specializer is not looked at. A variable
// on either side fits anything, so f(x, 1) fits a rule f("a", 1), while f(x, 2) does not.
bool call_args_fit_rule_params(const Call& call, const Rule& rule) {
    if (call.args.size() != rule.params.size()) {
        return false;
    }
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        const Ast<Value>& p = rule.params[i].term;
        const Ast<Value>& a = call.args[i];
        // The call's own argument first: a variable there spares reading the definition's parameter.
        if (a->is_variable() || p.node == a.node || p->is_variable()) {
            continue;
        }
        if (!(*p == *a)) {
            return false;
        }
    }
    return true;
}

// Adds to whatever `set` already holds, and an id found twice is kept once.
void add_fitting_rule_ids(const Call& call, const std::vector<RuleId>& ids, const Rules& rules,
                          std::set<RuleId>& set) {
    for (RuleId id : ids) {
        if (call_args_fit_rule_params(call, rules.get(id))) {
            set.insert(id);
        }
    }
}

} // namespace zarn_core::kb

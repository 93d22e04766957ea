// Rule ordering and the compilation of a knowledge base's rules for the engine.

#include "../builders.hpp"
#include "compile_cache.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zarn_core/cancel.hpp"
#include "zarn_core/engine_seams.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {
namespace {

using error::RuntimeError;
using error::ValidationError;

// The nesting of `and`, `or` and `not` that a rule body may reach.
constexpr std::size_t expression_limit = 128;

using IdList = const std::vector<RuleId>*;

// The definitions each call of each body may reach. Calls of one shape (the same name, and the same
// constant at each position where there is one) reach the same definitions, so their lists are computed
// once and shared: in a policy of many resource blocks, thousands of calls such as
// `has_role(actor, "viewer", x)` all reach the same few thousand definitions.
class DependencyIndex {
public:
    DependencyIndex(const Rules& rules, qe::compiler::CallShapes& shapes) : rules_(rules), shapes_(shapes) {}

    std::expected<std::vector<std::vector<IdList>>, ZarnError> build() {
        std::vector<std::vector<IdList>> callees(rules_.size());
        for (RuleId id = 0; id < rules_.size(); ++id) {
            shapes_.start_rule(id);
            const Expression& body = *rules_.definitions[id]->body;
            if (const auto* b = std::get_if<Expression::Boolean>(&body.value); b && b->value) {
                shapes_.note_true_body();
            }
            auto fails = walk(body, 0, callees[id]);
            if (!fails) {
                return std::unexpected(std::move(fails.error()));
            }
            if (*fails) {
                shapes_.note_fails_with_its_calls();
            }
            shapes_.end_rule();
        }
        return callees;
    }

private:
    const Rules& rules_;
    qe::compiler::CallShapes& shapes_;

    // Whether the expression surely fails when every call in it fails (false when unsure).
    std::expected<bool, ZarnError> walk(const Expression& term, std::size_t depth, std::vector<IdList>& out) {
        if (cancel::requested()) {
            return std::unexpected(ZarnError(RuntimeError{RuntimeError::Cancelled{}}));
        }
        if (depth >= expression_limit) {
            return std::unexpected(
                ZarnError(ValidationError{ValidationError::ExpressionLimit{expression_limit}}));
        }
        if (const auto* o = std::get_if<Expression::Or>(&term.value)) {
            auto left = walk(*o->left, depth + 1, out);
            if (!left) {
                return left;
            }
            auto right = walk(*o->right, depth + 1, out);
            if (!right) {
                return right;
            }
            return *left && *right;
        }
        if (const auto* a = std::get_if<Expression::And>(&term.value)) {
            auto left = walk(*a->left, depth + 1, out);
            if (!left) {
                return left;
            }
            auto right = walk(*a->right, depth + 1, out);
            if (!right) {
                return right;
            }
            return *left || *right;
        }
        if (const auto* n = std::get_if<Expression::Not>(&term.value)) {
            shapes_.note_negation_or_comparison();
            auto inner = walk(*n->operand, depth + 1, out);
            if (!inner) {
                return inner;
            }
            return false;
        }
        if (const auto* call = term.as_call()) {
            if (const auto& fitting = shapes_.of(*call).fitting; !fitting.empty()) {
                out.push_back(&fitting);
            }
            return true;
        }
        if (std::holds_alternative<Expression::Comparison>(term.value)) {
            shapes_.note_negation_or_comparison();
        } else if (const auto* b = std::get_if<Expression::Boolean>(&term.value)) {
            return !b->value;
        }
        return false;
    }
};

// The distinct ids of several ascending lists, in ascending order.
std::vector<RuleId> merged(const std::vector<const std::vector<RuleId>*>& lists) {
    std::vector<RuleId> out;
    std::vector<RuleId> next;
    for (const auto* l : lists) {
        next.clear();
        next.reserve(out.size() + l->size());
        std::set_union(out.begin(), out.end(), l->begin(), l->end(), std::back_inserter(next));
        out.swap(next);
    }
    return out;
}

// Every id once, callees before callers, with the shapes of the calls looked up in `shapes`.
std::expected<std::vector<RuleId>, ZarnError> toposorted(const Rules& rules,
                                                         qe::compiler::CallShapes& shapes);

} // namespace

std::expected<std::map<RuleId, std::set<RuleId>>, ZarnError> Rules::get_rule_dependencies() const {
    qe::compiler::CallShapes shapes(*this);
    auto callees = DependencyIndex(*this, shapes).build();
    if (!callees) {
        return std::unexpected(std::move(callees.error()));
    }
    std::map<RuleId, std::set<RuleId>> graph;
    for (RuleId id = 0; id < callees->size(); ++id) {
        std::set<RuleId>& set = graph[id];
        for (const auto& list : (*callees)[id]) {
            set.insert(list->begin(), list->end());
        }
    }
    return graph;
}

std::expected<std::vector<RuleId>, ZarnError> Rules::toposorted() const {
    qe::compiler::CallShapes shapes(*this);
    return kb::toposorted(*this, shapes);
}

namespace {

std::expected<std::vector<RuleId>, ZarnError> toposorted(const Rules& rules,
                                                         qe::compiler::CallShapes& shapes) {
    const auto& definitions = rules.definitions;
    auto callees = DependencyIndex(rules, shapes).build();
    if (!callees) {
        return std::unexpected(std::move(callees.error()));
    }
    enum class Mark : unsigned char { None, OnPath, Done };
    std::vector<Mark> mark(definitions.size(), Mark::None);
    std::vector<RuleId> order;
    order.reserve(definitions.size());
    // Calls of one shape share one list of definitions, and thousands of rules may hold the same list.
    // Once a walk has gone through a list to its end, every id in it is marked, so later walks pass it over
    // without looking: what they would visit, and in which order, stays the same.
    std::unordered_set<const std::vector<RuleId>*> exhausted;
    // Depth-first post-order with an explicit stack: (id, its unvisited dependencies in ascending order, the
    // next position, the lists they came from).
    struct Frame {
        RuleId id;
        std::vector<const std::vector<RuleId>*> lists;
        std::vector<RuleId> own; // the merge, when there are several lists
        std::size_t next = 0;
        const std::vector<RuleId>& deps() const { return lists.size() == 1 ? *lists.front() : own; }
    };
    auto frame = [&](RuleId id) {
        Frame f{id, {}, {}, 0};
        for (const auto& l : (*callees)[id]) {
            if (!exhausted.contains(l) && std::find(f.lists.begin(), f.lists.end(), l) == f.lists.end())
                f.lists.push_back(l);
        }
        if (f.lists.size() > 1)
            f.own = merged(f.lists);
        return f;
    };
    std::vector<Frame> stack;
    for (RuleId root = 0; root < definitions.size(); ++root) {
        if (mark[root] != Mark::None) {
            continue;
        }
        mark[root] = Mark::OnPath;
        stack.push_back(frame(root));
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (!top.lists.empty()) {
                const auto& deps = top.deps();
                while (top.next < deps.size() && mark[deps[top.next]] != Mark::None)
                    ++top.next;
                if (top.next < deps.size()) {
                    const RuleId dep = deps[top.next++];
                    mark[dep] = Mark::OnPath;
                    stack.push_back(frame(dep));
                    continue;
                }
                exhausted.insert(top.lists.begin(), top.lists.end());
            }
            mark[top.id] = Mark::Done;
            order.push_back(top.id);
            stack.pop_back();
        }
    }
    return order;
}

} // namespace

std::expected<void, ZarnError> KnowledgeBase::compile_rules(StoreHash hash) {
    spdlog::debug("compile_rules");
    qe::compiler::CompileCache cache(resource_blocks, rules);
    auto order = toposorted(rules, cache.shapes());
    if (!order) {
        return std::unexpected(std::move(order.error()));
    }
    auto compiled = std::make_shared<qe::CompiledRules>();
    auto store = std::make_shared<qe::StaticFacts>();
    // With the compile cache, the compilation asks the cache which definitions are static, never the set:
    // the set is made once at the end from the ids in ascending order.
    auto static_ids = std::make_shared<std::set<RuleId>>();
    std::vector<RuleId> static_list;
    for (RuleId id : *order) {
        const Rule& rule = rules.get(id);
        auto rows = qe::compiler::compile_rule_definitions(
            qe::compiler::CompileContext{resource_blocks, rules, *static_ids, *this, store, &cache}, id,
            rule);
        if (rows && store.use_count() == 1) {
            static_list.push_back(id);
            cache.mark_static(id);
            while (!rows->empty()) {
                store->insert(rule.name.view(), std::move(rows->extract(rows->begin()).value()));
            }
            continue;
        }
        auto compiled_rule = qe::compiler::compile_rule(
            qe::compiler::CompileContext{resource_blocks, rules, *static_ids, *this, store, &cache}, id,
            rule);
        compiled->insert_or_assign(id, std::make_shared<const qe::CompiledRule>(std::move(compiled_rule)));
    }
    std::sort(static_list.begin(), static_list.end());
    static_ids->insert(static_list.begin(), static_list.end());
    compiled_rules = std::move(compiled);
    static_rules = std::move(static_ids);
    static_facts_hash = hash == StoreHash::Compute ? store->compute_hash() : 0;
    static_facts = std::move(store);
    return {};
}

} // namespace zarn_core::kb

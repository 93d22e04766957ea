// Rule ordering and the compilation of a knowledge base's rules for the engine.

#include "../builders.hpp"
#include "compile_cache.hpp"
#include "log.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zarn_core/cancel.hpp"
#include "zarn_core/engine_seams.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {
namespace {

// The nesting of `and`, `or` and `not` that a rule body may reach.
constexpr std::size_t expression_limit = 128;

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

// Every id once, callees before callers, from the walk of every body.
std::vector<RuleId> toposorted(const qe::compiler::DependencyWalk& walk);

} // namespace

} // namespace zarn_core::kb

namespace zarn_core::qe::compiler {

// Calls of one shape (the same name, and the same constant at each position where there is one) reach the
// same definitions, so their lists are computed once and shared: in a policy of many resource blocks,
// thousands of calls such as `has_role(actor, "viewer", x)` all reach the same few thousand definitions.
DependencyWalk::DependencyWalk(const kb::Rules& rules) : rules_(&rules), shapes_(rules) {
    walked_.reserve(rules.size());
    begin_.reserve(rules.size() + 1);
    shapes_.reserve(rules.size());
    shapes_.defer_fitting();
    if (rules.size() == 0) {
        finish();
    }
}

std::expected<void, ZarnError> DependencyWalk::walk_next() {
    if (failed_) {
        return {};
    }
    const RuleId id = walked_.size();
    const zarn_ast::Rule& rule = *rules_->definitions[id];
    const zarn_ast::Expression& body = *rule.body;
    if (const auto* b = std::get_if<zarn_ast::Expression::Boolean>(&body.value); b && b->value) {
        // A body of `true` calls nothing and fails never: what the walk would note of it is known, and
        // all the walk of it would still do is look for a cancellation. A test run's setup facts are
        // thousands of such rules.
        if (cancel::requested()) {
            failed_ = true;
            return std::unexpected(ZarnError(error::RuntimeError{error::RuntimeError::Cancelled{}}));
        }
        shapes_.note_true_rule(id);
    } else {
        shapes_.start_rule(id);
        auto fails = walk(body, 0);
        if (!fails) {
            failed_ = true;
            return std::unexpected(std::move(fails.error()));
        }
        if (*fails) {
            shapes_.note_fails_with_its_calls();
        }
        shapes_.end_rule();
    }
    walked_.push_back(&rule);
    begin_.push_back(static_cast<std::uint32_t>(lists_.size()));
    if (walked_.size() == rules_->size()) {
        finish();
    }
    return {};
}

void DependencyWalk::finish() {
    shapes_.settle();
    std::size_t kept = 0;
    for (std::size_t id = 0; id + 1 < begin_.size(); ++id) {
        const std::uint32_t from = begin_[id];
        const std::uint32_t to = begin_[id + 1];
        begin_[id] = static_cast<std::uint32_t>(kept);
        for (std::uint32_t i = from; i < to; ++i) {
            if (!lists_[i]->empty()) {
                lists_[kept++] = lists_[i];
            }
        }
    }
    begin_.back() = static_cast<std::uint32_t>(kept);
    lists_.resize(kept);
}

std::expected<void, ZarnError> DependencyWalk::walk_rest() {
    while (walked_.size() < rules_->size()) {
        if (auto ok = walk_next(); !ok) {
            return ok;
        }
    }
    return {};
}

bool DependencyWalk::covers(const kb::Rules& rules) const {
    // The address first: the rules walked may be gone (a moved knowledge base keeps the walk of the one it
    // was moved from), and then nothing of them may be read.
    if (failed_ || &rules != rules_ || walked_.size() != rules.size()) {
        return false;
    }
    for (std::size_t i = 0; i < walked_.size(); ++i) {
        if (walked_[i] != rules.definitions[i].get()) {
            return false;
        }
    }
    return true;
}

// Whether the expression surely fails when every call in it fails (false when unsure).
std::expected<bool, ZarnError> DependencyWalk::walk(const zarn_ast::Expression& term, std::size_t depth) {
    using error::RuntimeError;
    using error::ValidationError;
    using zarn_ast::Expression;
    if (cancel::requested()) {
        return std::unexpected(ZarnError(RuntimeError{RuntimeError::Cancelled{}}));
    }
    if (depth >= kb::expression_limit) {
        return std::unexpected(
            ZarnError(ValidationError{ValidationError::ExpressionLimit{kb::expression_limit}}));
    }
    if (const auto* o = std::get_if<Expression::Or>(&term.value)) {
        auto left = walk(*o->left, depth + 1);
        if (!left) {
            return left;
        }
        auto right = walk(*o->right, depth + 1);
        if (!right) {
            return right;
        }
        return *left && *right;
    }
    if (const auto* a = std::get_if<Expression::And>(&term.value)) {
        auto left = walk(*a->left, depth + 1);
        if (!left) {
            return left;
        }
        auto right = walk(*a->right, depth + 1);
        if (!right) {
            return right;
        }
        return *left || *right;
    }
    if (const auto* n = std::get_if<Expression::Not>(&term.value)) {
        shapes_.note_negation_or_comparison();
        auto inner = walk(*n->operand, depth + 1);
        if (!inner) {
            return inner;
        }
        return false;
    }
    if (const auto* call = term.as_call()) {
        // The definitions are found when every body has been walked; lists that stay empty go then.
        lists_.push_back(&shapes_.of(*call).fitting);
        return true;
    }
    if (std::holds_alternative<Expression::Comparison>(term.value)) {
        shapes_.note_negation_or_comparison();
    } else if (const auto* b = std::get_if<Expression::Boolean>(&term.value)) {
        return !b->value;
    }
    return false;
}

} // namespace zarn_core::qe::compiler

namespace zarn_core::kb {

std::expected<std::map<RuleId, std::set<RuleId>>, ZarnError> Rules::get_rule_dependencies() const {
    qe::compiler::DependencyWalk walk(*this);
    if (auto ok = walk.walk_rest(); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    std::map<RuleId, std::set<RuleId>> graph;
    for (RuleId id = 0; id < walk.size(); ++id) {
        std::set<RuleId>& set = graph[id];
        for (const auto* list : walk.callees(id)) {
            set.insert(list->begin(), list->end());
        }
    }
    return graph;
}

std::expected<std::vector<RuleId>, ZarnError> Rules::toposorted() const {
    qe::compiler::DependencyWalk walk(*this);
    if (auto ok = walk.walk_rest(); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return kb::toposorted(walk);
}

namespace {

std::vector<RuleId> toposorted(const qe::compiler::DependencyWalk& walk) {
    const std::size_t count = walk.size();
    enum class Mark : unsigned char { None, OnPath, Done };
    std::vector<Mark> mark(count, Mark::None);
    std::vector<RuleId> order;
    order.reserve(count);
    // Calls of one shape share one list of definitions, and thousands of rules may hold the same list.
    // Once a walk has gone through a list to its end, every id in it is marked, so later walks pass it over
    // without looking: what they would visit, and in which order, stays the same.
    std::unordered_set<const std::vector<RuleId>*> exhausted;
    // Marks only ever move on from None, so the ids before the first unmarked one of a list stay marked: the
    // frames that walk one shared list (a recursive rule's own list, met again at every level) resume from
    // one position instead of each scanning the list from its start.
    std::unordered_map<const std::vector<RuleId>*, std::size_t> first_unmarked;
    // Depth-first post-order with an explicit stack: (id, its unvisited dependencies in ascending order, the
    // next position, the lists they came from).
    struct Frame {
        RuleId id;
        std::vector<const std::vector<RuleId>*> lists;
        std::vector<RuleId> own; // the merge, when there are several lists
        std::size_t next = 0;
        // The position shared by every frame of a single list.
        std::size_t* shared = nullptr;
        const std::vector<RuleId>& deps() const { return lists.size() == 1 ? *lists.front() : own; }
    };
    auto frame = [&](RuleId id) {
        Frame f{id, {}, {}, 0, nullptr};
        for (const auto* l : walk.callees(id)) {
            if (!exhausted.contains(l) && std::find(f.lists.begin(), f.lists.end(), l) == f.lists.end())
                f.lists.push_back(l);
        }
        if (f.lists.size() > 1)
            f.own = merged(f.lists);
        else if (f.lists.size() == 1)
            f.shared = &first_unmarked[f.lists.front()];
        return f;
    };
    std::vector<Frame> stack;
    for (RuleId root = 0; root < count; ++root) {
        if (mark[root] != Mark::None) {
            continue;
        }
        mark[root] = Mark::OnPath;
        stack.push_back(frame(root));
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (!top.lists.empty()) {
                const auto& deps = top.deps();
                std::size_t& next = top.shared != nullptr ? *top.shared : top.next;
                while (next < deps.size() && mark[deps[next]] != Mark::None)
                    ++next;
                if (next < deps.size()) {
                    const RuleId dep = deps[next++];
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
    log::debug(qe::kCompilerTarget, "compile_rules");
    // The walk `build_use_types` made on its way serves when the rules have not changed since.
    auto walk = std::exchange(prepared_walk_.walk, nullptr);
    if (!walk || !walk->covers(rules)) {
        walk = std::make_shared<qe::compiler::DependencyWalk>(rules);
        if (auto walked = walk->walk_rest(); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
    }
    const std::vector<RuleId> order = toposorted(*walk);
    qe::compiler::CompileCache cache(resource_blocks, rules, std::move(walk));
    auto compiled = std::make_shared<qe::CompiledRules>();
    auto store = std::make_shared<qe::StaticFacts>();
    // With the compile cache, the compilation asks the cache which definitions are static, never the set:
    // the set is made once at the end from the ids in ascending order.
    auto static_ids = std::make_shared<std::set<RuleId>>();
    std::vector<RuleId> static_list;
    std::vector<const zarn_ast::Value*> fact;
    for (RuleId id : order) {
        const Rule& rule = rules.get(id);
        // A fact's row goes straight from the rule's values to the store: the same row, on the same
        // conditions, as the definitions' compilation below would give, without a set of rows, a context
        // holding the store or a copy of each value on the way. A test run's setup facts are thousands of
        // them.
        // Most rules of a loaded policy have a body: the walk's note turns them away at once.
        if (cache.shapes().walked(id) && cache.shapes().has_true_body(id) &&
            qe::compiler::fact_values(cache, id, rule, fact) && !cancel::requested() &&
            store.use_count() == 1) {
            static_list.push_back(id);
            cache.mark_static(id);
            store->insert_values(rule.name.view(), fact);
            continue;
        }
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

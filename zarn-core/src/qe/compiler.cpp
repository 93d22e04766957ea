// Rule ordering and the compilation of a knowledge base's rules for the engine.

#include "../builders.hpp"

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

std::expected<void, ZarnError> body_dependencies(const Rules& rules, const Expression& term,
                                                 std::size_t depth, std::set<RuleId>& set) {
    if (cancel::requested()) {
        return std::unexpected(ZarnError(RuntimeError{RuntimeError::Cancelled{}}));
    }
    if (depth >= expression_limit) {
        return std::unexpected(
            ZarnError(ValidationError{ValidationError::ExpressionLimit{expression_limit}}));
    }
    if (const auto* o = std::get_if<Expression::Or>(&term.value)) {
        if (auto r = body_dependencies(rules, *o->left, depth + 1, set); !r) {
            return r;
        }
        return body_dependencies(rules, *o->right, depth + 1, set);
    }
    if (const auto* a = std::get_if<Expression::And>(&term.value)) {
        if (auto r = body_dependencies(rules, *a->left, depth + 1, set); !r) {
            return r;
        }
        return body_dependencies(rules, *a->right, depth + 1, set);
    }
    if (const auto* n = std::get_if<Expression::Not>(&term.value)) {
        return body_dependencies(rules, *n->operand, depth + 1, set);
    }
    if (const auto* call = term.as_call()) {
        if (auto it = rules.by_name.find(call->name); it != rules.by_name.end()) {
            add_fitting_rule_ids(*call, it->second, rules, set);
        }
    }
    return {};
}

} // namespace

std::expected<std::map<RuleId, std::set<RuleId>>, ZarnError> Rules::get_rule_dependencies() const {
    std::map<RuleId, std::set<RuleId>> graph;
    for (RuleId id = 0; id < definitions.size(); ++id) {
        std::set<RuleId> set;
        if (auto r = body_dependencies(*this, *definitions[id]->body, 0, set); !r) {
            return std::unexpected(std::move(r.error()));
        }
        graph.emplace(id, std::move(set));
    }
    return graph;
}

std::expected<std::vector<RuleId>, ZarnError> Rules::toposorted() const {
    auto graph = get_rule_dependencies();
    if (!graph) {
        return std::unexpected(std::move(graph.error()));
    }
    enum class Mark : unsigned char { None, OnPath, Done };
    std::vector<Mark> mark(definitions.size(), Mark::None);
    std::vector<RuleId> order;
    order.reserve(definitions.size());
    // Depth-first post-order with an explicit stack: (id, the next dependency to visit).
    std::vector<std::pair<RuleId, std::set<RuleId>::const_iterator>> stack;
    for (RuleId root = 0; root < definitions.size(); ++root) {
        if (mark[root] != Mark::None) {
            continue;
        }
        mark[root] = Mark::OnPath;
        stack.emplace_back(root, graph->at(root).begin());
        while (!stack.empty()) {
            auto& [id, next] = stack.back();
            const auto& deps = graph->at(id);
            if (next != deps.end()) {
                const RuleId dep = *next++;
                if (mark[dep] == Mark::None) {
                    mark[dep] = Mark::OnPath;
                    stack.emplace_back(dep, graph->at(dep).begin());
                }
                continue;
            }
            mark[id] = Mark::Done;
            order.push_back(id);
            stack.pop_back();
        }
    }
    return order;
}

std::expected<void, ZarnError> KnowledgeBase::compile_rules() {
    spdlog::debug("compile_rules");
    auto order = rules.toposorted();
    if (!order) {
        return std::unexpected(std::move(order.error()));
    }
    auto compiled = std::make_shared<qe::CompiledRules>();
    auto store = std::make_shared<qe::StaticFacts>();
    auto static_ids = std::make_shared<std::set<RuleId>>();
    for (RuleId id : *order) {
        const Rule& rule = rules.get(id);
        auto rows = qe::compiler::compile_rule_definitions(
            qe::compiler::CompileContext{resource_blocks, rules, *static_ids, *this, store}, id, rule);
        if (rows && store.use_count() == 1) {
            static_ids->insert(id);
            for (const auto& row : *rows) {
                store->insert(rule.name.view(), row);
            }
            continue;
        }
        auto compiled_rule = qe::compiler::compile_rule(
            qe::compiler::CompileContext{resource_blocks, rules, *static_ids, *this, store}, id, rule);
        compiled->insert_or_assign(id, std::make_shared<const qe::CompiledRule>(std::move(compiled_rule)));
    }
    compiled_rules = std::move(compiled);
    static_rules = std::move(static_ids);
    static_facts_hash = store->compute_hash();
    static_facts = std::move(store);
    return {};
}

} // namespace zarn_core::kb

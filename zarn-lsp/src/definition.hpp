// Finding what lies under a position in the loaded rules, and which rules a call can reach.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "location.hpp"
#include "zarn_ast/visitor.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_lsp::definition {

struct DefinitionNode {
    struct Rule {
        zarn_ast::Rule rule;
    };
    struct Call {
        zarn_ast::SourceInfo span;
        zarn_ast::Call call;
    };
    std::variant<Rule, Call> value;
};

// The request's document and position, as the searches compare them.
struct PositionParams {
    std::string uri;
    protocol::Position position;
};

// The rule head, or else the call of a rule body, that holds the position.
class GoToDefinitionVisitor : public zarn_ast::Visitor<GoToDefinitionVisitor> {
public:
    GoToDefinitionVisitor(const zarn_core::KnowledgeBase& kb, location::Locator& locator)
        : kb_(&kb), locator_(&locator) {}

    std::optional<DefinitionNode> find_node_at(PositionParams params);

    void visit_rule(const zarn_ast::Rule& rule);
    void visit_call(const zarn_ast::Call& call, const zarn_ast::SourceInfo& info);

private:
    bool holds(const zarn_ast::SourceInfo& info) const;
    std::optional<DefinitionNode> found_;
    const zarn_core::KnowledgeBase* kb_;
    location::Locator* locator_;
    PositionParams params_;
};

// Whether `rule` can answer a call with these argument types: same name and arity, and each parameter
// type related to the argument type by subtyping, either way.
bool does_rule_match_call(const zarn_core::KnowledgeBase& kb, const zarn_ast::Rule& rule,
                          const zarn_ast::Call& call, const std::vector<zarn_core::Type>& types);

// The rules a call site can reach, in knowledge-base order.
std::vector<const zarn_ast::Rule*> get_applicable_rules(const zarn_core::KnowledgeBase& kb,
                                                        const zarn_ast::Call& call,
                                                        const zarn_ast::SourceInfo& node);

// The first rule whose head holds the position.
const zarn_ast::Rule* find_rule_definition_at(const zarn_core::KnowledgeBase& kb, location::Locator& locator,
                                              const PositionParams& params);

// Whether an expression node is a call that `rule` could answer. Argument types are looked up by call
// site through an index of the rule's name, built on first use.
class RuleMatchesCall {
public:
    RuleMatchesCall(const zarn_core::KnowledgeBase& kb, const zarn_ast::Rule& rule)
        : kb_(&kb), rule_(&rule) {}
    bool operator()(const zarn_ast::Ast<zarn_ast::Expression>& node);

private:
    struct Key {
        const zarn_ast::Source* source;
        std::size_t left;
        std::size_t right;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<const void*>{}(k.source) ^ (k.left * 1000003u) ^ (k.right * 10007u);
        }
    };
    const zarn_core::KnowledgeBase* kb_;
    const zarn_ast::Rule* rule_;
    std::optional<std::unordered_map<Key, const std::vector<zarn_core::Type>*, KeyHash>> index_;
};

// Collects the expression nodes of rule bodies that a filter accepts, in walk order.
class ExpressionVisitor : public zarn_ast::Visitor<ExpressionVisitor> {
public:
    explicit ExpressionVisitor(std::function<bool(const zarn_ast::Ast<zarn_ast::Expression>&)> filter)
        : node_filter_(std::move(filter)) {}
    void visit_expression(const zarn_ast::Ast<zarn_ast::Expression>& expr);
    std::vector<zarn_ast::Ast<zarn_ast::Expression>> matches;

private:
    std::function<bool(const zarn_ast::Ast<zarn_ast::Expression>&)> node_filter_;
};

} // namespace zarn_lsp::definition

// Go to definition, find references, and rename of a rule's variables.
#include "definition.hpp"

#include <set>

#include "features.hpp"

namespace zarn_lsp {

namespace definition {

// The answer depends on the position kept in params_, so it means something only once find_node_at
// has stored a request there.
bool GoToDefinitionVisitor::holds(const zarn_ast::SourceInfo& info) const {
    return location::span_holds(*locator_, info, params_.uri, params_.position);
}

// Clearing found_ first lets one visitor serve several requests without reporting an earlier hit.
// The walk goes rule by rule through visit_rule and stops at the first rule that sets found_.
std::optional<DefinitionNode> GoToDefinitionVisitor::find_node_at(PositionParams params) {
    found_.reset();
    params_ = std::move(params);
    for (const auto& rule : kb_->rules.definitions) {
        visit_rule(*rule);
        if (found_)
            break;
    }
    return found_;
}

// The head is tested before the body, so a position that both spans hold is answered with the rule
// and the body is not walked.
void GoToDefinitionVisitor::visit_rule(const zarn_ast::Rule& rule) {
    if (holds(rule.source_info)) {
        found_ = DefinitionNode{DefinitionNode::Rule{rule}};
        return;
    }
    // Testing the body's span first spares a walk through every rule that lies elsewhere. The walk
    // reaches visit_call through the visitor base.
    if (holds(rule.body.source_info))
        visit_expression(rule.body);
}

// When several visited calls hold the position, the one visited last stays in found_.
void GoToDefinitionVisitor::visit_call(const zarn_ast::Call& call, const zarn_ast::SourceInfo& info) {
    if (holds(info))
        found_ = DefinitionNode{DefinitionNode::Call{info, call}};
}

bool does_rule_match_call(const zarn_core::KnowledgeBase& kb, const zarn_ast::Rule& rule,
                          const zarn_ast::Call& call, const std::vector<zarn_core::Type>& types) {
    // The sizes must be equal before the loop, because it indexes both lists with the same i. A
    // rule and a call without arguments match on the name alone.
    if (rule.name != call.name || types.size() != rule.params.size())
        return false;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const auto param = zarn_core::Type::from_param(rule.params[i]);
        // Either direction is enough. If the argument is known only by a broad type and the
        // parameter names a narrower one, the value may still fit at run time; only a pair
        // unrelated both ways rules the rule out.
        if (!kb.is_subtype_of(param, types[i]) && !kb.is_subtype_of(types[i], param))
            return false;
    }
    return true;
}

// Narrows in two stages: the knowledge base proposes candidates for the call, then
// does_rule_match_call compares them with the types recorded for this very call site. The returned
// pointers refer to rules that the knowledge base holds, so use them only while it is alive.
std::vector<const zarn_ast::Rule*> get_applicable_rules(const zarn_core::KnowledgeBase& kb,
                                                        const zarn_ast::Call& call,
                                                        const zarn_ast::SourceInfo& node) {
    std::vector<const zarn_ast::Rule*> out;
    // Without recorded types for this call site there is nothing to compare, and the result is
    // empty rather than every rule of that name.
    const auto use = kb.use_types.for_call(call.name.view(), node);
    if (!use)
        return out;
    for (const auto& [id, rule] : kb.get_applicable_rules(call))
        if (does_rule_match_call(kb, *rule, call, use->types))
            out.push_back(rule);
    return out;
}

// The pointer is borrowed from the knowledge base, and null means that no head holds the position.
const zarn_ast::Rule* find_rule_definition_at(const zarn_core::KnowledgeBase& kb, location::Locator& locator,
                                              const PositionParams& params) {
    for (const auto& rule : kb.rules.definitions)
        if (location::span_holds(locator, rule->source_info, params.uri, params.position))
            return rule.get();
    return nullptr;
}

bool RuleMatchesCall::operator()(const zarn_ast::Ast<zarn_ast::Expression>& node) {
    const auto* call = node->as_call();
    // A call of another name can never match: its recorded types need not be looked up.
    if (call == nullptr || call->name != rule_->name)
        return false;
    // The index is keyed by source span, so a node without one cannot be looked up.
    const auto* span = node.source_info.span();
    if (span == nullptr)
        return false;
    // The index is created before the name is looked up, so a name with no recorded uses leaves an
    // empty index and the lookup is not repeated for the next node. Its values point at type lists
    // inside the knowledge base, which must therefore stay unchanged while this object is used. If
    // two uses share a span, emplace keeps the first.
    if (!index_) {
        index_.emplace();
        if (auto it = kb_->use_types.uses.find(rule_->name.text()); it != kb_->use_types.uses.end())
            for (const auto& use : it->second)
                if (const auto* s = use.text.source_info.span())
                    index_->emplace(Key{s->source.get(), s->left, s->right}, &use.types);
    }
    // The source pointer is part of the key, so calls at offsets 10 to 25 of two different
    // documents stay apart.
    auto it = index_->find(Key{span->source.get(), span->left, span->right});
    if (it == index_->end())
        return false;
    return does_rule_match_call(*kb_, *rule_, *call, *it->second);
}

// A node is recorded before its children are walked, and a match does not stop the descent. With a
// filter for calls of f, f(f(x)) yields the outer call and then the inner one.
void ExpressionVisitor::visit_expression(const zarn_ast::Ast<zarn_ast::Expression>& expr) {
    if (node_filter_ && node_filter_(expr))
        matches.push_back(expr);
    zarn_ast::visitor::walk_expression(*this, expr);
}

} // namespace definition

namespace {

definition::PositionParams position_of(const protocol::TextDocumentIdentifier& doc, protocol::Position p) {
    return {doc.uri.text, p};
}

// The shared pointer keeps the rule alive after the with_kb callback has returned, which rename
// relies on when it walks the rule's variables again.
struct Occurrence {
    std::shared_ptr<const zarn_ast::Rule> rule;
    zarn_ast::Ast<zarn_ast::Symbol> variable;
};

// The variable occurrence under the position, with its rule; rules made from shorthand rules are left
// out, since their variables appear nowhere in the text.
std::optional<Occurrence> variable_occurrences_at(ServerState& state,
                                                  const definition::PositionParams& params) {
    if (!state.loaded_zarn)
        return std::nullopt;
    return state.loaded_zarn->with_kb([&](const zarn_core::KnowledgeBase& kb) -> std::optional<Occurrence> {
        std::set<zarn_ast::SourceInfo> shorthand;
        for (const auto& [name, block] : kb.resource_blocks)
            for (const auto& rule : block.shorthand_rules)
                shorthand.insert(rule.head.source_info);
        for (const auto& rule : kb.rules.definitions) {
            if (shorthand.contains(rule->source_info))
                continue;
            for (auto& var : rule->all_vars()) {
                // Only symbols that came from the parser have a place in the text to compare with.
                if (!var.source_info.is_parser())
                    continue;
                if (location::span_holds(state.locator, var.source_info, params.uri, params.position))
                    return Occurrence{rule, std::move(var)};
            }
        }
        return std::nullopt;
    });
}

} // namespace

std::optional<std::vector<protocol::LocationLink>>
go_to_definition(ServerState& state, const protocol::TextDocumentPositionParams& params) {
    // No policy is loaded after a failed validation, so there is nothing to search.
    if (!state.loaded_zarn)
        return std::nullopt;
    return state.loaded_zarn->with_kb(
        [&](const zarn_core::KnowledgeBase& kb) -> std::optional<std::vector<protocol::LocationLink>> {
            definition::GoToDefinitionVisitor visitor(kb, state.locator);
            auto found = visitor.find_node_at(position_of(params.textDocument, params.position));
            if (!found)
                return std::nullopt;
            // An empty list differs from no value: a call was found, but no rule could be reached
            // or located.
            std::vector<protocol::LocationLink> links;
            if (const auto* call = std::get_if<definition::DefinitionNode::Call>(&found->value)) {
                for (const auto* rule : definition::get_applicable_rules(kb, call->call, call->span))
                    if (auto link = state.locator.get_location_link(call->span, rule->source_info))
                        links.push_back(std::move(*link));
            } else {
                // A position on a rule's head links the rule to itself.
                const auto& rule = std::get<definition::DefinitionNode::Rule>(found->value).rule;
                if (auto link = state.locator.get_location_link(rule.source_info, rule.source_info))
                    links.push_back(std::move(*link));
            }
            return links;
        });
}

std::optional<std::vector<protocol::Location>> find_references(ServerState& state,
                                                               const protocol::ReferenceParams& params) {
    if (!state.loaded_zarn)
        return std::nullopt;
    return state.loaded_zarn->with_kb(
        [&](const zarn_core::KnowledgeBase& kb) -> std::optional<std::vector<protocol::Location>> {
            const auto* chosen = definition::find_rule_definition_at(
                kb, state.locator, position_of(params.textDocument, params.position));
            if (chosen == nullptr)
                return std::nullopt;
            definition::RuleMatchesCall matches_call(kb, *chosen);
            // std::ref makes the visitor use this matches_call instead of a copy, so matches_call
            // has to outlive the visitor.
            definition::ExpressionVisitor visitor(std::ref(matches_call));
            // The chosen rule's own body is walked too, so recursive calls count as references.
            for (const auto& rule : kb.rules.definitions)
                visitor.visit_expression(rule->body);
            std::vector<protocol::Location> out;
            for (const auto& match : visitor.matches)
                if (auto location = state.locator.get_location(match.source_info))
                    out.push_back(std::move(*location));
            return out;
        });
}

std::optional<protocol::Range> prepare_rename(ServerState& state,
                                              const protocol::TextDocumentPositionParams& params) {
    // Uses the same lookup as rename, so both accept the same positions.
    auto found = variable_occurrences_at(state, position_of(params.textDocument, params.position));
    if (!found)
        return std::nullopt;
    auto location = state.locator.get_location(found->variable.source_info);
    if (!location)
        return std::nullopt;
    return location->range;
}

std::optional<protocol::WorkspaceEdit> rename(ServerState& state, const protocol::RenameParams& params) {
    auto found = variable_occurrences_at(state, position_of(params.textDocument, params.position));
    if (!found)
        return std::nullopt;
    std::map<std::string, std::vector<protocol::TextEdit>> changes;
    for (const auto& var : found->rule->all_vars()) {
        // Symbols are compared by value, not by place, so every occurrence of the variable in this
        // rule is edited while other rules using the same name are left alone.
        if (*var != *found->variable)
            continue;
        auto location = state.locator.get_location(var.source_info);
        // One occurrence that cannot be located cancels the whole rename, since a partial edit
        // would split one variable into two.
        if (!location)
            return std::nullopt;
        changes[location->uri].push_back(protocol::TextEdit{location->range, params.newName});
    }
    return protocol::WorkspaceEdit{.changes = std::move(changes)};
}

} // namespace zarn_lsp

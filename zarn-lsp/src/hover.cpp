// Hover over a shorthand rule of a resource block: the longhand rule it stands for.
#include "features.hpp"

#include "zarn_core/kb.hpp"

namespace zarn_lsp {

namespace {

// Follows the keys capabilities, textDocument, hover and contentFormat down through the client's
// params. A missing key or a non-object on the way counts as no markdown, and hover then returns
// nothing instead of falling back to plain text.
bool client_reads_markdown(const std::optional<Json>& params) {
    if (!params || !params->is_object())
        return false;
    const Json* node = &*params;
    for (const char* key : {"capabilities", "textDocument", "hover", "contentFormat"}) {
        if (!node->is_object())
            return false;
        auto it = node->find(key);
        if (it == node->end())
            return false;
        node = &*it;
    }
    if (!node->is_array())
        return false;
    for (const auto& format : *node)
        if (format.is_string() && format.get_ref<const std::string&>() == "markdown")
            return true;
    return false;
}

} // namespace

std::optional<protocol::Hover> hover(ServerState& state, const protocol::TextDocumentPositionParams& params) {
    if (!client_reads_markdown(state.client_params) || !state.loaded_zarn)
        return std::nullopt;
    return state.loaded_zarn->with_kb(
        [&](const zarn_core::KnowledgeBase& kb) -> std::optional<protocol::Hover> {
            for (const auto& [name, block] : kb.resource_blocks) {
                for (const auto& rule : block.shorthand_rules) {
                    const auto* head = rule.head.source_info.span();
                    const auto* body = rule.body.source_info.span();
                    // Without both spans there is no text range to test the cursor against, so
                    // such a rule is passed over.
                    if (head == nullptr || body == nullptr)
                        continue;
                    // From the head's left edge to the body's right edge, so the cursor may stand
                    // anywhere in the rule, including between the two parts.
                    auto location =
                        state.locator.from_context(zarn_ast::Context{head->source, head->left, body->right});
                    if (!location || location->uri != params.textDocument.uri.text ||
                        !location->range.contains(params.position))
                        continue;
                    // Rewritten only after the cursor test, so just the rule under the cursor pays
                    // for it. A rule with no longhand does not end the search, and the first one
                    // that has it gives the answer.
                    auto longhand = block.rewrite_rule(rule, kb.resource_blocks);
                    if (!longhand)
                        continue;
                    return protocol::Hover{
                        .contents = {"markdown", "```zarn\n" + longhand->to_string_multiline() + "\n```"},
                        .range = location->range,
                    };
                }
            }
            return std::nullopt;
        });
}

} // namespace zarn_lsp

// Code actions for a range: fixes suggested by warnings and errors, the longhand form of shorthand
// rules, and the fixes that test diagnostics carry back from the editor.
#include <fmt/format.h>

#include "api/facts.hpp"
#include "features.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_lsp {

namespace {

constexpr std::string_view kRewriteTitle = "Rewrite as longhand rule";
// Deeper than any setup block is indented: a larger column can only come from edited data.
constexpr std::uint64_t kMaxIndent = 4096;

// One edit that replaces a suggestion's span with its text.
std::optional<protocol::CodeAction>
suggestion_fix(ServerState& state, const std::optional<zarn_ast::Context>& context,
               const std::optional<zarn_core::error::Suggestion>& suggestion,
               const protocol::Range& requested) {
    // A finding without a context has no place to compare with the requested range.
    if (!context)
        return std::nullopt;
    // The finding's own range decides whether the fix is offered; the edit may belong somewhere
    // else.
    auto at = state.locator.from_context(*context);
    if (!at || !at->range.contains(requested) || !suggestion)
        return std::nullopt;
    // The edit goes where the suggestion points, which can be another range or document than the
    // finding's, so the change is filed under the target's URI.
    auto target = state.locator.get_location(suggestion->edit.source_info);
    if (!target)
        return std::nullopt;
    std::map<std::string, std::vector<protocol::TextEdit>> changes;
    changes[target->uri].push_back(protocol::TextEdit{target->range, *suggestion->edit});
    return protocol::CodeAction{
        .title = suggestion->title,
        .kind = "quickfix",
        .edit = protocol::WorkspaceEdit{.changes = std::move(changes)},
    };
}

void rewrite_rule_code_actions(ServerState& state, const protocol::Range& requested,
                               std::vector<protocol::CodeAction>& out) {
    // Without a loaded policy there are no resource blocks to search.
    if (!state.loaded_zarn)
        return;
    state.loaded_zarn->with_kb([&](const zarn_core::KnowledgeBase& kb) {
        for (const auto& [name, block] : kb.resource_blocks) {
            for (const auto& rule : block.shorthand_rules) {
                const auto* head = rule.head.source_info.span();
                const auto* body = rule.body.source_info.span();
                // Both spans are dereferenced further down to build the context of the lines to
                // delete.
                if (head == nullptr || body == nullptr)
                    continue;
                auto head_at = state.locator.get_location(rule.head.source_info);
                auto body_at = state.locator.get_location(rule.body.source_info);
                if (!head_at || !body_at)
                    continue;
                // The range runs from the start of the head to the end of the body, so a request
                // on the text between them matches too.
                if (!protocol::Range{head_at->range.start, body_at->range.end}.contains(requested))
                    continue;
                // A rule that cannot be rewritten is passed over, and the other rules still get
                // their actions.
                auto longhand = block.rewrite_rule(rule, kb.resource_blocks);
                if (!longhand)
                    continue;
                auto block_at = state.locator.get_location(block.name.source_info);
                if (!block_at)
                    continue;
                auto lines = state.locator.from_context(
                    zarn_ast::Context{head->source, head->left, body->right}.expand_to_line());
                if (!lines)
                    continue;
                std::map<std::string, std::vector<protocol::TextEdit>> changes;
                // An empty range inserts without replacing. The two line feeds end the current
                // line and leave one blank line before the longhand rule.
                changes[block_at->uri].push_back(protocol::TextEdit{
                    protocol::Range{block_at->range.end, block_at->range.end},
                    "\n\n" + longhand->to_string_multiline(),
                });
                // Both edits may fall in the same document and then share one list. The protocol
                // reads their ranges against the text before either is applied, so the insertion
                // does not shift the deletion.
                changes[lines->uri].push_back(protocol::TextEdit{lines->range, ""});
                out.push_back(protocol::CodeAction{
                    .title = std::string(kRewriteTitle),
                    .kind = "refactor.rewrite",
                    .edit = protocol::WorkspaceEdit{.changes = std::move(changes)},
                });
            }
        }
    });
}

// The characters of one line, as byte offsets of their starts (plus the line's end).
std::vector<std::size_t> character_starts(std::string_view line) {
    std::vector<std::size_t> starts;
    // UTF-8 continuation bytes have the form 10xxxxxx and start no character. For "aéb", with é
    // taking two bytes, the result is 0, 1, 3 and the end, 4.
    for (std::size_t i = 0; i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    // The extra entry makes the column just past the last character a valid index; an empty line
    // gives the single entry 0.
    starts.push_back(line.size());
    return starts;
}

// True for empty text as well, which lets callers treat "nothing before" or "nothing after" like
// blank space.
bool is_whitespace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The range from tab to carriage return also takes in line feed, vertical tab and form
        // feed.
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        // The non-ASCII white space of Unicode: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
        // U+202F, U+205F, U+3000.
        const std::string_view rest = text.substr(i);
        static constexpr std::string_view kTwo[] = {"\xC2\x85", "\xC2\xA0"};
        static constexpr std::string_view kThree[] = {
            "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
            "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
            "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        // The breaks below leave just the inner loops, so this flag tells the outer loop whether
        // the position moved on.
        bool matched = false;
        for (auto w : kTwo)
            if (rest.starts_with(w)) {
                i += 2;
                matched = true;
                break;
            }
        if (!matched)
            for (auto w : kThree)
                if (rest.starts_with(w)) {
                    i += 3;
                    matched = true;
                    break;
                }
        if (!matched)
            return false;
    }
    return true;
}

// Line and character are printed as stored, counted from 0.
std::string stale(const api::Position& p) {
    return fmt::format("Suggested edit lies outside the document (line {}, character {}); run the test again",
                       p.line, p.column);
}

// The edits of one suggestion set, computed on the document's current text.
std::expected<std::vector<protocol::TextEdit>, std::string>
suggestion_edits(const std::vector<api::SetupFactAdjustment>& set, std::string_view text,
                 std::string& title) {
    // Removals are checked against this text. Additions use their stored location alone.
    const LineIndex lines(text);
    std::vector<protocol::TextEdit> edits;
    for (const auto& adjustment : set) {
        auto fact = api::facts::to_policy_fact(adjustment.fact());
        if (!fact)
            return std::unexpected(fact.error());
        const std::string fact_text = zarn_ast::formatting::to_policy_text(*fact);
        const bool add = std::holds_alternative<api::SetupFactAdjustment::Add>(adjustment.value);
        // One title covers the whole set, its parts joined by spaces, as in "Add A Remove B".
        if (!title.empty())
            title += ' ';
        title += add ? "Add " : "Remove ";
        title += fact_text;
        const api::Location& at = adjustment.location();
        if (add) {
            // The end column must stay below the 32-bit maximum because 1 is added to it. The
            // start column becomes a count of spaces, so its bound also limits the string built
            // from edited data.
            if (at.end.line > UINT32_MAX || at.end.column >= UINT32_MAX || at.start.column > kMaxIndent)
                return std::unexpected(stale(at.end));
            // The stored end is the last character itself, hence the 1. A fact at columns 4 to 20
            // gets the new one inserted at column 21, as a line feed, four spaces and the fact
            // text.
            const protocol::Position p{static_cast<std::uint32_t>(at.end.line),
                                       static_cast<std::uint32_t>(at.end.column + 1)};
            edits.push_back(protocol::TextEdit{protocol::Range{p, p},
                                               "\n" + std::string(at.start.column, ' ') + fact_text});
            continue;
        }
        for (const auto& p : {at.start, at.end}) {
            // The line is tested first because its text is fetched for the second test. A line of
            // 10 characters has 11 entries, so columns 0 to 10 pass; this keeps the index by start
            // column below in bounds.
            if (p.line >= lines.line_count() || p.column >= character_starts(lines.line_text(p.line)).size())
                return std::unexpected(stale(p));
        }
        const std::string_view first = lines.line_text(at.start.line);
        const auto first_chars = character_starts(first);
        protocol::Position start{static_cast<std::uint32_t>(at.start.line),
                                 static_cast<std::uint32_t>(at.start.column)};
        // When just white space precedes the fact, the removal starts at column 0 and takes the
        // indentation along. The character column is turned into a byte offset before the line is
        // cut.
        if (at.start.column > 0 && is_whitespace(first.substr(0, first_chars[at.start.column])))
            start.character = 0;
        const std::string_view last = lines.line_text(at.end.line);
        const auto last_chars = character_starts(last);
        // Byte offset just after the inclusive end, or the line's end when no entry follows.
        const std::size_t after =
            at.end.column + 1 < last_chars.size() ? last_chars[at.end.column + 1] : last.size();
        protocol::Position end{static_cast<std::uint32_t>(at.end.line),
                               static_cast<std::uint32_t>(at.end.column + 1)};
        if (is_whitespace(last.substr(after)))
            end = protocol::Position{static_cast<std::uint32_t>(at.end.line + 1), 0};
        edits.push_back(protocol::TextEdit{protocol::Range{start, end}, ""});
    }
    return edits;
}

} // namespace

// Gathers the actions in a fixed order: fixes of warnings, fixes of errors, rewrites, test fixes,
// then actions carried in diagnostics. A test suggestion that cannot be turned into edits fails
// the whole request, and what was gathered before it is dropped.
std::expected<std::vector<protocol::CodeAction>, std::string>
code_actions(ServerState& state, const protocol::CodeActionParams& params) {
    std::vector<protocol::CodeAction> out;
    const protocol::Range& requested = params.range;
    for (const auto& warning : state.warnings)
        if (auto fix = suggestion_fix(state, warning.get_context(), warning.suggestion(), requested))
            out.push_back(std::move(*fix));
    for (const auto& error : state.errors)
        if (auto fix = suggestion_fix(state, error.get_context(), error.suggestion(), requested))
            out.push_back(std::move(*fix));
    rewrite_rule_code_actions(state, requested, out);

    for (const auto& diagnostic : params.context.diagnostics) {
        if (!diagnostic.data)
            continue;
        // Data of another shape is no error here; the last loop tries the same data as a
        // ready-made action.
        auto record = protocol::from_json<protocol::TestSuggestions>(*diagnostic.data);
        if (!record)
            continue;
        auto doc = state.documents.find(record->uri);
        // A document that is not in the state counts as empty text, so additions still work while
        // removals must fit an empty document.
        const std::string_view text = doc != state.documents.end() ? std::string_view(doc->second) : "";
        for (const auto& set : record->suggestions) {
            // An empty set changes nothing: there is no fix to offer for it.
            if (set.empty())
                continue;
            // Fresh for each set, because suggestion_edits appends to it.
            std::string title;
            auto edits = suggestion_edits(set, text, title);
            if (!edits)
                return std::unexpected(edits.error());
            std::map<std::string, std::vector<protocol::TextEdit>> changes;
            changes[record->uri] = std::move(*edits);
            // The set is one action, so its edits are applied together. A client applies the edit
            // before it runs the command, so the test runs again on the changed text.
            out.push_back(protocol::CodeAction{
                .title = std::move(title),
                .kind = "quickfix",
                .diagnostics = std::vector<protocol::Diagnostic>{diagnostic},
                .edit = protocol::WorkspaceEdit{.changes = std::move(changes)},
                .command = run_test_command(state, record->test_name),
                .data = diagnostic.data,
            });
        }
    }
    for (const auto& diagnostic : params.context.diagnostics)
        if (diagnostic.data)
            if (auto action = protocol::from_json<protocol::CodeAction>(*diagnostic.data))
                out.push_back(std::move(*action));
    return out;
}

} // namespace zarn_lsp

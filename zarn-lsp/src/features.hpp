// The server's features. Each works on the kept state and the policy facade and answers with protocol
// records; none of them knows about JSON-RPC messages.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "state.hpp"
#include "zarn_core/test_block.hpp"

namespace zarn_lsp {

using DiagnosticsByDocument = std::map<std::string, std::vector<protocol::Diagnostic>>;

// ---- diagnostics ----

// Validates the open documents together, replaces the kept warnings, errors and facade, and gives
// every open document its complete list (empty lists included), in URL order.
std::vector<std::pair<std::string, std::vector<protocol::Diagnostic>>>
publish_all_diagnostics(ServerState& state);

// ---- hover ----

std::optional<protocol::Hover> hover(ServerState& state, const protocol::TextDocumentPositionParams& params);

// ---- tests and code lenses ----

std::vector<protocol::CodeLens> test_code_lenses(ServerState& state, const std::string& uri);

struct TestRunResult {
    bool passed = true;
    DiagnosticsByDocument diagnostics;
};
TestRunResult run_test(ServerState& state, const zarn_core::test_block::TestBlock& test);

protocol::Command run_test_command(const ServerState& state, const std::string& test_name);

// ---- code actions ----

// Fails with a message when an edit would point outside the document's current text.
std::expected<std::vector<protocol::CodeAction>, std::string>
code_actions(ServerState& state, const protocol::CodeActionParams& params);

// ---- definitions, references and rename ----

std::optional<std::vector<protocol::LocationLink>>
go_to_definition(ServerState& state, const protocol::TextDocumentPositionParams& params);
std::optional<std::vector<protocol::Location>> find_references(ServerState& state,
                                                               const protocol::ReferenceParams& params);
std::optional<protocol::Range> prepare_rename(ServerState& state,
                                              const protocol::TextDocumentPositionParams& params);
std::optional<protocol::WorkspaceEdit> rename(ServerState& state, const protocol::RenameParams& params);

} // namespace zarn_lsp

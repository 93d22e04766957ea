// The one place that knows the protocol's method names and message shapes: it decodes each method's
// parameters, calls the feature, and sends the notifications and the reply.
#include "zarn_lsp/server.hpp"

#include <base/log.hpp>
#include <fmt/format.h>
#include <uuid/uuid.h>

#include "features.hpp"
#include "protocol.hpp"
#include "url.hpp"

namespace zarn_lsp {

namespace {

constexpr std::string_view kTarget = "zarn_lsp::server";
constexpr std::string_view kMethodNotFound = "Method not found or unimplemented";
constexpr std::string_view kPublishDiagnostics = "textDocument/publishDiagnostics";

// The buffer holds the 36 characters of a UUID's text form and the terminating zero that
// uuid_unparse_lower writes.
std::string random_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// A JSON string literal: the test name as the error message quotes it.
std::string quoted(const std::string& text) {
    return api::json::to_compact(text);
}

// Whether the client offers positions counted in Unicode scalar values, which is how this server
// counts them.
bool offers_utf32(const Json& params) {
    const Json* node = &params;
    // Walks down one key per step. A node that is not an object, or lacks the key, ends the walk
    // with false, so a client that sends no `general` section counts as not offering UTF-32.
    for (const char* key : {"capabilities", "general", "positionEncodings"}) {
        if (!node->is_object())
            return false;
        auto it = node->find(key);
        if (it == node->end())
            return false;
        node = &*it;
    }
    if (!node->is_array())
        return false;
    for (const auto& e : *node)
        if (e.is_string() && e.get_ref<const std::string&>() == "utf-32")
            return true;
    return false;
}

// A handler's refusal as plain text: handle_message puts it in the error reply to a request, or in
// the log line for a notification.
struct Failure {
    std::string message;
};

} // namespace

// The sender is kept as a pointer, so it must outlive the server. The UUID becomes the prefix of
// the command names; a caller that passes one knows those names in advance.
LspServer::LspServer(LspSender& sender, std::optional<std::string> uuid)
    : state_(std::make_unique<ServerState>()), sender_(&sender) {
    state_->server_uuid = uuid ? std::move(*uuid) : random_uuid();
}

LspServer::~LspServer() = default;

std::string LspServer::command_id(std::string_view name) const {
    return state_->command_id(name);
}

// With an id the client is waiting, so it gets an error reply; without one there is nothing to
// address a reply to, and the problem is logged.
void LspServer::handle_malformed(const std::optional<Json>& id, std::string_view problem) {
    if (id) {
        sender_->send(LspMessage::error_reply(*id, kErrorCode, fmt::format("Invalid message: {}", problem)));
        return;
    }
    base::log::warn(kTarget, "skipping a message that could not be read: {}", problem);
}

namespace {

// handle_message builds one of these for each message. It holds just references, so whatever must
// last until the next message has to go into ServerState. Diagnostics are sent from here; the
// reply is left to handle_message.
class Dispatch {
public:
    Dispatch(ServerState& state, LspSender& sender) : state_(state), sender_(sender) {}

    template <class P> std::expected<P, Failure> params(const Json& json) {
        auto decoded = protocol::from_json<P>(json);
        if (!decoded)
            return std::unexpected(Failure{fmt::format("Invalid params: {}", decoded.error().to_string())});
        return std::move(*decoded);
    }

    // In LSP the list sent for a URI replaces the one the client had, so an empty list clears the
    // document's diagnostics.
    void publish(std::string uri, std::vector<protocol::Diagnostic> diagnostics) {
        sender_.send(LspMessage::notification(std::string(kPublishDiagnostics),
                                              protocol::encode(protocol::PublishDiagnosticsParams{
                                                  std::move(uri), std::move(diagnostics), {}})));
    }

    void publish_all() {
        for (auto& [uri, list] : publish_all_diagnostics(state_))
            publish(std::move(uri), std::move(list));
    }

    // ---- notifications ----

    std::expected<void, Failure> notification(const std::string& method, const Json& json) {
        // A method that matches no branch falls through to the empty success at the end, so an
        // unknown notification is neither answered nor logged.
        if (method == "textDocument/didOpen") {
            auto p = params<protocol::DidOpenParams>(json);
            if (!p)
                return std::unexpected(p.error());
            state_.documents[p->textDocument.uri.text] = std::move(p->textDocument.text);
            publish_all();
        } else if (method == "textDocument/didChange") {
            auto p = params<protocol::DidChangeParams>(json);
            if (!p)
                return std::unexpected(p.error());
            // Whole-text synchronisation: each change carries the full text, and the last one wins.
            for (auto& change : p->contentChanges)
                state_.documents[p->textDocument.uri.text] = std::move(change.text);
            publish_all();
        } else if (method == "workspace/didDeleteFiles") {
            auto p = params<protocol::DeleteFilesParams>(json);
            if (!p)
                return std::unexpected(p.error());
            for (const auto& file : p->files) {
                auto uri = url::parse(file.uri);
                if (!uri) {
                    base::log::warn(kTarget, "skipping a deleted file whose URI is not a URL: {}", file.uri);
                    continue;
                }
                // The document is about to leave the map, so an empty list clears its diagnostics.
                // The parsed URL, not the text the client sent, serves for both the notification
                // and the map key.
                publish(*uri, {});
                state_.documents.erase(*uri);
            }
            publish_all();
        }
        return {};
    }

    // ---- requests ----

    std::expected<JsonValue, Failure> request(const std::string& method, const Json& json) {
        if (method == "shutdown")
            return Json(nullptr);
        if (method == "initialize")
            return initialize(json);
        if (method == "textDocument/hover")
            return answer<protocol::TextDocumentPositionParams>(
                json, [&](const auto& p) { return hover(state_, p); });
        if (method == "textDocument/codeLens")
            return answer<protocol::CodeLensParams>(json, [&](const auto& p) {
                // test_code_lenses dereferences loaded_zarn unchecked, so this test has to come
                // first. With nothing loaded the answer is null; with a policy that has no test in
                // this document it is an empty list.
                return state_.loaded_zarn ? std::optional(test_code_lenses(state_, p.textDocument.uri.text))
                                          : std::nullopt;
            });
        if (method == "textDocument/codeAction") {
            auto p = params<protocol::CodeActionParams>(json);
            if (!p)
                return std::unexpected(p.error());
            // Does not go through answer(): code_actions can fail with a text, and answer() would
            // turn that failure into null and lose it.
            auto actions = code_actions(state_, *p);
            if (!actions)
                return std::unexpected(Failure{actions.error()});
            return protocol::encode(*actions);
        }
        if (method == "textDocument/definition")
            return answer<protocol::TextDocumentPositionParams>(
                json, [&](const auto& p) { return go_to_definition(state_, p); });
        if (method == "textDocument/references")
            return answer<protocol::ReferenceParams>(
                json, [&](const auto& p) { return find_references(state_, p); });
        if (method == "textDocument/prepareRename")
            return answer<protocol::TextDocumentPositionParams>(
                json, [&](const auto& p) { return prepare_rename(state_, p); });
        if (method == "textDocument/rename")
            return answer<protocol::RenameParams>(json, [&](const auto& p) { return rename(state_, p); });
        if (method == "workspace/executeCommand") {
            auto p = params<protocol::ExecuteCommandParams>(json);
            if (!p)
                return std::unexpected(p.error());
            return execute_command(*p);
        }
        return std::unexpected(Failure{std::string(kMethodNotFound)});
    }

private:
    // Decodes the parameters and writes the feature's answer, null when it has none.
    template <class P, class F> std::expected<JsonValue, Failure> answer(const Json& json, F&& feature) {
        auto p = params<P>(json);
        if (!p)
            return std::unexpected(p.error());
        // The feature must return something that tests false when empty and can be dereferenced,
        // such as std::optional. No answer is a successful null reply, not an error.
        auto result = feature(*p);
        if (!result)
            return Json(nullptr);
        return protocol::encode(*result);
    }

    std::expected<JsonValue, Failure> initialize(const Json& json) {
        // The order of the tests matters: the member is read only once json is known to be an
        // object that contains it. A refused initialize leaves client_params as it was.
        if (!json.is_object() || !json.contains("capabilities") || !json["capabilities"].is_object())
            return std::unexpected(
                Failure{"Invalid params: expected an object with the member `capabilities`"});
        state_.client_params = json;
        protocol::InitializeResult result;
        auto& capabilities = result.capabilities;
        // Positions count Unicode scalar values; a client that can count that way is told so.
        if (offers_utf32(json))
            capabilities.positionEncoding = "utf-32";
        capabilities.codeActionProvider.codeActionKinds = {"quickfix", "refactor.rewrite"};
        capabilities.executeCommandProvider.commands = {state_.command_id(kRunTest),
                                                        state_.command_id(kRunAllTests)};
        return protocol::encode(result);
    }

    std::expected<JsonValue, Failure> execute_command(const protocol::ExecuteCommandParams& p) {
        // Splits at the last colon, so a UUID passed in with colons of its own still works:
        // `a:b:zarn.runTest` gives the prefix `a:b` and the name `zarn.runTest`. Without a colon
        // the whole command serves as the name in the error message.
        const auto colon = p.command.rfind(':');
        const std::string name = colon == std::string::npos ? p.command : p.command.substr(colon + 1);
        if (colon == std::string::npos || p.command.substr(0, colon) != state_.server_uuid)
            return std::unexpected(Failure{fmt::format("Unrecognized command. Expected: {}. Got: {}",
                                                       state_.command_id(name), p.command)});
        if (name == kRunAllTests) {
            if (!state_.loaded_zarn)
                return std::unexpected(Failure{"Failed to run tests"});
            // Takes the list out of the callback, so the tests run after with_kb has returned;
            // run_test may enter with_kb itself.
            auto tests =
                state_.loaded_zarn->with_kb([](const zarn_core::KnowledgeBase& kb) { return kb.tests; });
            bool passed = true;
            std::vector<DiagnosticsByDocument> runs;
            for (const auto& test : tests) {
                // Runs before `passed` is combined, so a failed test does not stop the later ones.
                // With no tests at all the reply is true.
                auto run = run_test(state_, *test);
                passed = passed && run.passed;
                runs.push_back(std::move(run.diagnostics));
            }
            // One publish per test would leave the client with the last test's list, so the runs
            // are gathered by open document first. Two tests with 3 and 1 located assertions in
            // the same file give one notification of 4 diagnostics. A document without results
            // gets an empty list; results for a URI that is not open are not sent.
            for (const auto& [uri, text] : state_.documents) {
                std::vector<protocol::Diagnostic> list;
                for (auto& run : runs)
                    if (auto it = run.find(uri); it != run.end())
                        for (auto& d : it->second)
                            list.push_back(std::move(d));
                publish(uri, std::move(list));
            }
            return Json(passed);
        }
        if (name == kRunTest) {
            // The emptiness test must come first, since back() on an empty vector is undefined.
            // Arguments before the last one are ignored.
            if (p.arguments.empty() || !p.arguments.back().is_string())
                return std::unexpected(Failure{
                    "Invalid params: the last argument of zarn.runTest must be the test name as a string"});
            const std::string& test_name = p.arguments.back().get_ref<const std::string&>();
            // A copy of the block, so it outlives the callback. It stays empty both when nothing
            // is loaded and when no test has the name, with the same error for both; of several
            // tests with one name the first is taken.
            std::optional<zarn_core::test_block::TestBlock> test;
            if (state_.loaded_zarn)
                state_.loaded_zarn->with_kb([&](const zarn_core::KnowledgeBase& kb) {
                    for (const auto& t : kb.tests)
                        if (*t->name == test_name) {
                            test = *t;
                            return;
                        }
                });
            if (!test)
                return std::unexpected(Failure{fmt::format("Failed to run test {}", quoted(test_name))});
            auto run = run_test(state_, *test);
            for (auto& [uri, list] : run.diagnostics)
                publish(uri, std::move(list));
            // A failed test is still a successful request: the reply is false, and error replies
            // are kept for commands that could not be run.
            return Json(run.passed);
        }
        return std::unexpected(Failure{fmt::format("Unrecognized command: {}", p.command)});
    }

    ServerState& state_;
    LspSender& sender_;
};

} // namespace

LspServer::Flow LspServer::handle_message(LspMessage message) {
    Dispatch dispatch(*state_, *sender_);
    if (!message.id) {
        if (!message.method) {
            base::log::warn(kTarget, "skipping a notification without a method");
            return Flow::Continue;
        }
        if (*message.method == "exit")
            return Flow::Exit;
        if (auto done = dispatch.notification(*message.method, message.params.tree()); !done)
            base::log::warn(kTarget, "skipping the notification {}: {}", *message.method,
                            done.error().message);
        return Flow::Continue;
    }
    if (!message.method) {
        // A client's answer to a request: this server sends none, so there is nothing to match it with.
        if (message.result || message.error) {
            base::log::warn(kTarget, "skipping a response to a request this server did not send");
            return Flow::Continue;
        }
        sender_->send(
            LspMessage::error_reply(std::move(message.id), kErrorCode, "Invalid request: no method"));
        return Flow::Continue;
    }
    // The handler has sent its notifications by the time it returns, so after a test run the
    // diagnostics go out before the reply.
    auto result = dispatch.request(*message.method, message.params.tree());
    if (result)
        sender_->send(LspMessage::reply(std::move(*message.id), std::move(*result)));
    else
        sender_->send(
            LspMessage::error_reply(std::move(message.id), kErrorCode, std::move(result.error().message)));
    return Flow::Continue;
}

} // namespace zarn_lsp

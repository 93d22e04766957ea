// The protocol's records as this server reads and writes them, and their JSON forms: members in record
// order, absent optional members omitted. Every protocol value crosses JSON here and nowhere else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "api/setup_fact_adjustment.hpp"
#include "line_index.hpp"
#include "zarn_lsp/message.hpp"

namespace zarn_lsp::protocol {

// A document URI: read as an absolute URL and kept as its normalised text.
struct DocumentUri {
    // Comparison is plain string comparison, which works because decoding passes the text through
    // url::parse, as Locator does with source names. A value filled in by hand must be normalised
    // first.
    std::string text{};
    friend auto operator<=>(const DocumentUri&, const DocumentUri&) = default;
};

// The defaulted ordering follows member order, line before character, and Range::contains depends
// on it: (1, 80) comes before (2, 0). Swapping the members would break those tests.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
    friend auto operator<=>(const Position&, const Position&) = default;
    // Copies the numbers unchanged, so the character remains a count of Unicode scalar values and
    // not of UTF-16 units.
    static Position from(LineColumn p) { return {p.line, p.character}; }
};

// A start and an end that are expected in order. If the end came before the start, contains would
// be false for every position.
struct Range {
    Position start{};
    Position end{};
    friend bool operator==(const Range&, const Range&) = default;
    // Both ends inclusive.
    bool contains(Position p) const { return !(p < start) && !(end < p); }
    // A range contains itself, and shared edges count: (1, 2) to (1, 5) holds (1, 2) to (1, 4),
    // but not (1, 4) to (1, 6).
    bool contains(const Range& r) const { return !(r.start < start) && !(end < r.end); }
};

// The URI is a plain string, written as it stands; unlike a DocumentUri it is not checked or
// normalised when decoded.
struct Location {
    std::string uri{};
    Range range{};
};

// The origin range lies in the document the request came from, so it carries no URI of its own.
// Locator::get_location_link puts the same span in both target ranges.
struct LocationLink {
    Range originSelectionRange{};
    std::string targetUri{};
    Range targetRange{};
    Range targetSelectionRange{};
};

struct TextEdit {
    Range range{};
    std::string newText{};
};

// Edits are grouped by document URI, and the ordered map makes the output order stable. The other
// two members are kept as raw JSON, so they pass through without being interpreted here.
struct WorkspaceEdit {
    std::optional<std::map<std::string, std::vector<TextEdit>>> changes{};
    std::optional<Json> documentChanges{};
    std::optional<Json> changeAnnotations{};
};

// The arguments are omitted when absent, while an empty list is written as []. They come back from
// the client in ExecuteCommandParams, where a missing list is read as empty.
struct Command {
    std::string title{};
    std::string command{};
    std::optional<std::vector<Json>> arguments{};
};

// Severity numbers fixed by the Language Server Protocol; 3, which stands for information, has no
// constant here.
inline constexpr std::uint32_t kSeverityError = 1;
inline constexpr std::uint32_t kSeverityWarning = 2;
inline constexpr std::uint32_t kSeverityHint = 4;
inline constexpr std::string_view kSource = "Zarn Language Server";

// Travels both ways: the server publishes it, and the client hands it back in CodeActionContext.
// Members the server does not model are held as raw JSON, so a decoded diagnostic can be written
// out again without losing them.
struct Diagnostic {
    Range range{};
    std::optional<std::uint32_t> severity{};
    // A number or a string.
    std::optional<Json> code{};
    std::optional<Json> codeDescription{};
    std::optional<std::string> source{};
    std::string message{};
    std::optional<Json> relatedInformation{};
    std::optional<Json> tags{};
    // Free-form payload that the protocol lets a client return with a code action request, which
    // is how structured data such as TestSuggestions can reach a later request.
    std::optional<Json> data{};
};

// Only the title is required. The protocol has a client apply the edit first and then run the
// command when both are given.
struct CodeAction {
    std::string title{};
    std::optional<std::string> kind{};
    std::optional<std::vector<Diagnostic>> diagnostics{};
    std::optional<WorkspaceEdit> edit{};
    std::optional<Command> command{};
    std::optional<bool> isPreferred{};
    std::optional<Json> disabled{};
    std::optional<Json> data{};
};

// In the protocol a lens without a command is an unresolved one, which the client has to resolve
// before it can show it.
struct CodeLens {
    Range range{};
    std::optional<Command> command{};
    std::optional<Json> data{};
};

struct MarkupContent {
    std::string kind{};
    std::string value{};
};

// The range tells the client which text the hover belongs to; without it the client picks the word
// at the cursor itself.
struct Hover {
    MarkupContent contents{};
    std::optional<Range> range{};
};

// Each publication replaces the client's earlier diagnostics for that URI. The list is therefore
// not optional: an empty one is written as [] and clears the document's old marks.
struct PublishDiagnosticsParams {
    std::string uri{};
    std::vector<Diagnostic> diagnostics{};
    std::optional<std::int32_t> version{};
};

// ---- what the server offers ----

struct TextDocumentSyncOptions {
    // Asks the client to send the open and close notifications; DidOpenParams is what the opening
    // one carries.
    bool openClose = true;
    // 1: the whole text on every change.
    std::uint32_t change = 1;
};

// The kinds tell the client in advance which code actions it may ask for, in the same vocabulary
// as CodeAction::kind and CodeActionContext::only.
struct CodeActionOptions {
    std::vector<std::string> codeActionKinds{};
};

// Its presence alone tells the client that lenses are offered. With no members to describe, it has
// a hand-written codec below.
struct CodeLensOptions {};

struct RenameOptions {
    // Lets the client ask whether the symbol at a position can be renamed before it prompts for
    // the new name.
    bool prepareProvider = true;
};

// The client may send just the commands listed here for execution, so a command used in a lens or
// action but handled by the server must appear in this list.
struct ExecuteCommandOptions {
    std::vector<std::string> commands{};
};

// A default-constructed value already announces hover, definition, references, code actions,
// lenses and rename. Dropping a feature's handler means changing its default here too, or clients
// go on sending the request.
struct ServerCapabilities {
    // When empty, the member is left out and the protocol makes the client count UTF-16 units.
    // LineIndex counts scalar values, which is utf-32: after one emoji the two already differ, 1
    // against 2.
    std::optional<std::string> positionEncoding{};
    TextDocumentSyncOptions textDocumentSync{};
    bool hoverProvider = true;
    bool definitionProvider = true;
    bool referencesProvider = true;
    CodeActionOptions codeActionProvider{};
    CodeLensOptions codeLensProvider{};
    RenameOptions renameProvider{};
    ExecuteCommandOptions executeCommandProvider{};
};

struct InitializeResult {
    ServerCapabilities capabilities{};
};

// ---- parameters of the methods served ----

struct TextDocumentIdentifier {
    // Decoding fails for a URI that is not absolute, so the whole request is refused before a
    // handler sees it.
    DocumentUri uri{};
    // Sent with change notifications but not with most requests, hence optional; one record serves
    // both forms.
    std::optional<std::int32_t> version{};
};

struct TextDocumentItem {
    DocumentUri uri{};
    std::optional<std::string> languageId{};
    std::optional<std::int32_t> version{};
    std::string text{};
};

struct DidOpenParams {
    TextDocumentItem textDocument{};
};

// Without a range, the text is the entire new document. That is the form to expect, since
// TextDocumentSyncOptions asks for full text on every change.
struct ContentChange {
    std::optional<Range> range{};
    std::optional<std::uint32_t> rangeLength{};
    std::string text{};
};

// The protocol applies the changes in list order, so with full-text changes the last entry is the
// one that counts.
struct DidChangeParams {
    TextDocumentIdentifier textDocument{};
    std::vector<ContentChange> contentChanges{};
};

// Here the URI is not normalised on reading, unlike a DocumentUri. It has to go through url::parse
// before it is compared with document URIs that did.
struct FileDelete {
    std::string uri{};
};

struct DeleteFilesParams {
    std::vector<FileDelete> files{};
};

struct TextDocumentPositionParams {
    TextDocumentIdentifier textDocument{};
    Position position{};
};

// With false, the client wants the uses alone, without the place where the symbol is declared.
struct ReferenceContext {
    bool includeDeclaration = false;
};

struct ReferenceParams {
    TextDocumentIdentifier textDocument{};
    Position position{};
    std::optional<ReferenceContext> context{};
};

struct RenameParams {
    TextDocumentIdentifier textDocument{};
    Position position{};
    std::string newName{};
};

struct CodeLensParams {
    TextDocumentIdentifier textDocument{};
};

// The diagnostics are the ones the client has for the requested range. An absent filter means any
// kind is wanted, which is different from a filter that is given but empty.
struct CodeActionContext {
    std::vector<Diagnostic> diagnostics{};
    std::optional<std::vector<std::string>> only{};
};

struct CodeActionParams {
    TextDocumentIdentifier textDocument{};
    Range range{};
    CodeActionContext context{};
};

// The arguments are raw JSON because their shape depends on the command; from_json turns one into
// a record and reports a mismatch as an error.
struct ExecuteCommandParams {
    std::string command{};
    std::vector<Json> arguments{};
};

// The data of a failed fact assertion's diagnostic: the facts that would make the assertion pass.
struct TestSuggestions {
    std::string uri{};
    std::string test_name{};
    std::vector<std::vector<api::SetupFactAdjustment>> suggestions{};
};

// Builds a tree, for values that go inside a raw Json member such as Diagnostic::data. Whole
// results and params are cheaper through encode.
template <class T> Json to_json(const T& value) {
    return api::json::to_tree(value);
}
// The value written as compact JSON text, ready to go into a message.
template <class T> JsonValue encode(const T& value) {
    // The text is stored as it is, and JsonValue::append_to copies it into the message without
    // building a tree.
    return JsonValue::encoded(api::json::to_compact(value));
}
// Reverses to_json. A value of the wrong shape comes back as a failed result, which the caller has
// to check.
template <class T> api::json::Result<T> from_json(const Json& value) {
    return api::json::from_tree<T>(value);
}

} // namespace zarn_lsp::protocol

namespace api::json {

namespace lsp_detail {
// Handles required members: the key is written whatever the value, so false, 0 and empty lists all
// appear in the output.
template <class W, class T> void member(W& w, std::string_view key, const T& v) {
    w.key(key);
    Codec<T>::encode(w, v);
}
// Overload resolution prefers this more specialised form for optional members. The key is written
// inside the test, since a key without a value would be broken JSON, and an absent member leaves
// no null behind.
template <class W, class T> void member(W& w, std::string_view key, const std::optional<T>& v) {
    if (v) {
        w.key(key);
        Codec<T>::encode(w, *v);
    }
}
} // namespace lsp_detail

// Records written with their absent members left out: decoded by their descriptor, encoded member by
// member in the same order.
#define ZARN_LSP_RECORD(Type, Name, ...)                                                                     \
    template <> struct Codec<Type> {                                                                         \
        using R = Type;                                                                                      \
        static constexpr auto descriptor = record<R>(Name, __VA_ARGS__);                                     \
        static Status decode(Source& s, R& out) { return decode_record(s, out, descriptor); }                \
        template <class W> static void encode(W& w, const R& v) {                                            \
            w.begin_object();                                                                                \
            std::apply([&](const auto&... f) { (lsp_detail::member(w, f.key, v.*(f.member)), ...); },        \
                       descriptor.fields);                                                                   \
            w.end_object();                                                                                  \
        }                                                                                                    \
    };

// An options record without members: written as an empty object.
template <> struct Codec<zarn_lsp::protocol::CodeLensOptions> {
    // Accepts and discards whatever value stands there.
    static Status decode(Source& s, zarn_lsp::protocol::CodeLensOptions&) { return s.skip(); }
    template <class W> static void encode(W& w, const zarn_lsp::protocol::CodeLensOptions&) {
        w.begin_object();
        w.end_object();
    }
};

template <> struct Codec<zarn_lsp::protocol::DocumentUri> {
    // Defined in protocol.cpp, which keeps the URL parser out of this header. Encoding writes the
    // stored text without parsing it again.
    static Status decode(Source& s, zarn_lsp::protocol::DocumentUri& out);
    template <class W> static void encode(W& w, const zarn_lsp::protocol::DocumentUri& v) {
        w.string(v.text);
    }
};

namespace lsp = zarn_lsp::protocol;
// Records are listed with their parts first, Position before Range and Range before Location,
// because a codec must be specialised before another record's codec uses it. A member added to a
// struct must be added to its entry as well, or it is neither read nor written. Entry order is
// also the order of members in the output.
ZARN_LSP_RECORD(lsp::Position, "struct Position", field("line", &R::line), field("character", &R::character))
ZARN_LSP_RECORD(lsp::Range, "struct Range", field("start", &R::start), field("end", &R::end))
ZARN_LSP_RECORD(lsp::Location, "struct Location", field("uri", &R::uri), field("range", &R::range))
ZARN_LSP_RECORD(lsp::LocationLink, "struct LocationLink",
                field("originSelectionRange", &R::originSelectionRange), field("targetUri", &R::targetUri),
                field("targetRange", &R::targetRange),
                field("targetSelectionRange", &R::targetSelectionRange))
ZARN_LSP_RECORD(lsp::TextEdit, "struct TextEdit", field("range", &R::range), field("newText", &R::newText))
ZARN_LSP_RECORD(lsp::WorkspaceEdit, "struct WorkspaceEdit", field("changes", &R::changes),
                field("documentChanges", &R::documentChanges),
                field("changeAnnotations", &R::changeAnnotations))
ZARN_LSP_RECORD(lsp::Command, "struct Command", field("title", &R::title), field("command", &R::command),
                field("arguments", &R::arguments))
ZARN_LSP_RECORD(lsp::Diagnostic, "struct Diagnostic", field("range", &R::range),
                field("severity", &R::severity), field("code", &R::code),
                field("codeDescription", &R::codeDescription), field("source", &R::source),
                field("message", &R::message), field("relatedInformation", &R::relatedInformation),
                field("tags", &R::tags), field("data", &R::data))
ZARN_LSP_RECORD(lsp::CodeAction, "struct CodeAction", field("title", &R::title), field("kind", &R::kind),
                field("diagnostics", &R::diagnostics), field("edit", &R::edit), field("command", &R::command),
                field("isPreferred", &R::isPreferred), field("disabled", &R::disabled),
                field("data", &R::data))
ZARN_LSP_RECORD(lsp::CodeLens, "struct CodeLens", field("range", &R::range), field("command", &R::command),
                field("data", &R::data))
ZARN_LSP_RECORD(lsp::MarkupContent, "struct MarkupContent", field("kind", &R::kind),
                field("value", &R::value))
ZARN_LSP_RECORD(lsp::Hover, "struct Hover", field("contents", &R::contents), field("range", &R::range))
ZARN_LSP_RECORD(lsp::PublishDiagnosticsParams, "struct PublishDiagnosticsParams", field("uri", &R::uri),
                field("diagnostics", &R::diagnostics), field("version", &R::version))
ZARN_LSP_RECORD(lsp::TextDocumentIdentifier, "struct TextDocumentIdentifier", field("uri", &R::uri),
                field("version", &R::version))
ZARN_LSP_RECORD(lsp::TextDocumentItem, "struct TextDocumentItem", field("uri", &R::uri),
                field("languageId", &R::languageId), field("version", &R::version), field("text", &R::text))
ZARN_LSP_RECORD(lsp::DidOpenParams, "struct DidOpenTextDocumentParams",
                field("textDocument", &R::textDocument))
ZARN_LSP_RECORD(lsp::ContentChange, "struct TextDocumentContentChangeEvent", field("range", &R::range),
                field("rangeLength", &R::rangeLength), field("text", &R::text))
ZARN_LSP_RECORD(lsp::DidChangeParams, "struct DidChangeTextDocumentParams",
                field("textDocument", &R::textDocument), field("contentChanges", &R::contentChanges))
ZARN_LSP_RECORD(lsp::FileDelete, "struct FileDelete", field("uri", &R::uri))
ZARN_LSP_RECORD(lsp::DeleteFilesParams, "struct DeleteFilesParams", field("files", &R::files))
ZARN_LSP_RECORD(lsp::TextDocumentPositionParams, "struct TextDocumentPositionParams",
                field("textDocument", &R::textDocument), field("position", &R::position))
ZARN_LSP_RECORD(lsp::ReferenceContext, "struct ReferenceContext",
                field("includeDeclaration", &R::includeDeclaration))
ZARN_LSP_RECORD(lsp::ReferenceParams, "struct ReferenceParams", field("textDocument", &R::textDocument),
                field("position", &R::position), field("context", &R::context))
ZARN_LSP_RECORD(lsp::RenameParams, "struct RenameParams", field("textDocument", &R::textDocument),
                field("position", &R::position), field("newName", &R::newName))
ZARN_LSP_RECORD(lsp::CodeLensParams, "struct CodeLensParams", field("textDocument", &R::textDocument))
ZARN_LSP_RECORD(lsp::CodeActionContext, "struct CodeActionContext", field("diagnostics", &R::diagnostics),
                field("only", &R::only))
ZARN_LSP_RECORD(lsp::CodeActionParams, "struct CodeActionParams", field("textDocument", &R::textDocument),
                field("range", &R::range), field("context", &R::context))
ZARN_LSP_RECORD(lsp::ExecuteCommandParams, "struct ExecuteCommandParams", field("command", &R::command),
                field_or_default("arguments", &R::arguments))
ZARN_LSP_RECORD(lsp::TextDocumentSyncOptions, "struct TextDocumentSyncOptions",
                field("openClose", &R::openClose), field("change", &R::change))
ZARN_LSP_RECORD(lsp::CodeActionOptions, "struct CodeActionOptions",
                field("codeActionKinds", &R::codeActionKinds))
ZARN_LSP_RECORD(lsp::RenameOptions, "struct RenameOptions", field("prepareProvider", &R::prepareProvider))
ZARN_LSP_RECORD(lsp::ExecuteCommandOptions, "struct ExecuteCommandOptions", field("commands", &R::commands))
ZARN_LSP_RECORD(lsp::ServerCapabilities, "struct ServerCapabilities",
                field("positionEncoding", &R::positionEncoding),
                field("textDocumentSync", &R::textDocumentSync), field("hoverProvider", &R::hoverProvider),
                field("definitionProvider", &R::definitionProvider),
                field("referencesProvider", &R::referencesProvider),
                field("codeActionProvider", &R::codeActionProvider),
                field("codeLensProvider", &R::codeLensProvider), field("renameProvider", &R::renameProvider),
                field("executeCommandProvider", &R::executeCommandProvider))
ZARN_LSP_RECORD(lsp::InitializeResult, "struct InitializeResult", field("capabilities", &R::capabilities))
ZARN_LSP_RECORD(lsp::TestSuggestions, "struct TestSuggestions", field("uri", &R::uri),
                field("test_name", &R::test_name), field("suggestions", &R::suggestions))

#undef ZARN_LSP_RECORD

} // namespace api::json

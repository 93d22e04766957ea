// Validation of the open documents and the diagnostics it publishes.
#include "features.hpp"

#include "api/requests.hpp"
#include "feature_flags/feature_flags.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_lsp {

namespace {
// Merges several lambdas into one callable for std::visit. A variant alternative that no lambda
// accepts fails to compile, so adding a kind of warning or error forces these visits to be
// extended.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

// The message an editor shows for an error: the error's own text, without the position and excerpt
// that a terminal needs.
std::string error_message(const api::validation::ValidationError& error) {
    using VE = api::validation::ValidationError;
    return std::visit(overloaded{
                          [](const VE::ParserError& e) { return e.error.message(); },
                          [](const VE::InvalidSyntax& e) { return e.message; },
                          [](const VE::LoadError& e) { return e.error.message(); },
                          [&](const VE::PolicyTooLarge&) { return error.to_string(); },
                      },
                      error.value());
}
} // namespace

std::string Warning::message() const {
    return std::visit(
        overloaded{
            [](const zarn_core::ZarnWarning& w) { return w.message(); },
            [](const TooManyFactArguments&) { return std::string(kTooManyFactArgumentsMessage); },
        },
        value_);
}

std::optional<zarn_core::error::Suggestion> Warning::suggestion() const {
    // Only warnings from the core library can carry a suggestion; the fact argument warning made
    // here has none.
    if (const auto* w = std::get_if<zarn_core::ZarnWarning>(&value_))
        return w->suggestion();
    return std::nullopt;
}

std::optional<zarn_ast::Context> Warning::get_context() const {
    return std::visit(overloaded{
                          [](const zarn_core::ZarnWarning& w) { return w.get_context(); },
                          [](const TooManyFactArguments& w) { return w.context; },
                      },
                      value_);
}

// Prefixes the name with this server's id, so "run" under the id "ab" becomes "ab:run" and servers
// with different ids do not share command ids.
std::string ServerState::command_id(std::string_view name) const {
    std::string id = server_uuid;
    id += ':';
    id += name;
    return id;
}

std::vector<std::pair<std::string, std::vector<protocol::Diagnostic>>>
publish_all_diagnostics(ServerState& state) {
    std::vector<api::Policy> sources;
    sources.reserve(state.documents.size());
    // All open documents are validated as one policy, with each URI passed along beside its text.
    for (const auto& [uri, text] : state.documents)
        sources.push_back(api::Policy{uri, text});
    auto result = api::validation::validate_sources(std::move(sources), feature_flags::FlagDecisions{});

    // Everything kept from the previous validation is dropped before the new result is stored, so
    // rules, warnings and errors describe the same texts. After a failure loaded_zarn stays empty,
    // and the features that need it return nothing.
    state.locator.clear();
    state.warnings.clear();
    state.errors.clear();
    state.loaded_zarn.reset();
    if (result) {
        state.loaded_zarn = std::move(result->zarn);
        state.warnings.reserve(result->warnings.size());
        for (auto& w : result->warnings)
            state.warnings.emplace_back(std::move(w));
        // Facts inside test blocks are checked here, after the validator's own warnings have been
        // stored. A fact with exactly kMaxFactArguments arguments is still accepted.
        state.loaded_zarn->with_kb([&](const zarn_core::KnowledgeBase& kb) {
            for (const auto& test : kb.tests)
                for (const auto& fact : test->facts)
                    if (fact->args.size() > kMaxFactArguments)
                        state.warnings.emplace_back(Warning::TooManyFactArguments{fact.context()});
        });
    } else {
        // Warnings were cleared above and are filled only on success, so a run yields either
        // warnings or errors, not both.
        state.errors = std::move(result.error());
    }

    DiagnosticsByDocument by_document;
    for (const auto& warning : state.warnings) {
        auto context = warning.get_context();
        // A warning without a context, or whose context cannot be located, stays in state.warnings
        // but is not published.
        if (!context)
            continue;
        auto location = state.locator.from_context(*context);
        if (!location)
            continue;
        by_document[location->uri].push_back(protocol::Diagnostic{
            .range = location->range,
            .severity = protocol::kSeverityWarning,
            .source = std::string(protocol::kSource),
            .message = warning.message(),
        });
    }
    bool too_large = false;
    for (const auto& error : state.errors) {
        // The size error is only noted here, because it belongs to no single document; it is added
        // to each list below.
        if (std::holds_alternative<api::validation::ValidationError::PolicyTooLarge>(error.value())) {
            too_large = true;
            continue;
        }
        auto context = error.get_context();
        if (!context)
            continue;
        auto location = state.locator.from_context(*context);
        if (!location)
            continue;
        // The error kind goes out as the diagnostic's code, which warnings do not have.
        by_document[location->uri].push_back(protocol::Diagnostic{
            .range = location->range,
            .severity = protocol::kSeverityError,
            .code = Json(error.kind()),
            .source = std::string(protocol::kSource),
            .message = error_message(error),
        });
    }

    std::vector<std::pair<std::string, std::vector<protocol::Diagnostic>>> out;
    out.reserve(state.documents.size());
    // Walking the open documents rather than by_document gives a document without findings an
    // empty list, which makes the editor remove the marks it showed before. Findings located in a
    // URI that is not open are left out.
    for (const auto& [uri, text] : state.documents) {
        auto it = by_document.find(uri);
        std::vector<protocol::Diagnostic> list;
        if (it != by_document.end())
            list = std::move(it->second);
        // A policy over the size limit has no place in any one text; without this every document would
        // look clean.
        if (too_large)
            list.insert(list.begin(), protocol::Diagnostic{
                                          .range = {},
                                          .severity = protocol::kSeverityError,
                                          .code = Json("PolicyTooLarge"),
                                          .source = std::string(protocol::kSource),
                                          .message = std::string(api::validation::kTooLargeMessage),
                                      });
        out.emplace_back(uri, std::move(list));
    }
    return out;
}

} // namespace zarn_lsp

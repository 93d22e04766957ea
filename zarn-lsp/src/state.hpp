// What the language server keeps between messages, and the server's own warning.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/validation.hpp"
#include "location.hpp"
#include "zarn_core/warning.hpp"
#include "zarn_core/zarn.hpp"
#include "zarn_lsp/message.hpp"

namespace zarn_lsp {

// Facts of a test block with more arguments than the service stores.
inline constexpr std::size_t kMaxFactArguments = 5;
inline constexpr std::string_view kTooManyFactArgumentsMessage =
    "Facts in Vek Cloud cannot have more than 5 arguments. See https://www.vek.dev/docs/reference/facts for "
    "more info.";

class Warning {
public:
    struct TooManyFactArguments {
        std::optional<zarn_ast::Context> context;
    };
    using Variant = std::variant<zarn_core::ZarnWarning, TooManyFactArguments>;

    Warning(Variant value) : value_(std::move(value)) {}

    std::string message() const;
    std::optional<zarn_core::error::Suggestion> suggestion() const;
    std::optional<zarn_ast::Context> get_context() const;

private:
    Variant value_;
};

// The open documents: URL text -> full text, in URL order.
using Documents = std::map<std::string, std::string>;

struct ServerState {
    std::vector<Warning> warnings;
    std::vector<api::validation::ValidationError> errors;
    // The parameters of the last "initialize".
    std::optional<Json> client_params;
    Documents documents;
    // The facade of the last validation, when it succeeded.
    std::optional<zarn_core::Zarn> loaded_zarn;
    std::string server_uuid;
    // Locations in the sources of the last validation.
    location::Locator locator;

    // The wire name of one of the server's commands: the UUID, ":" and the name.
    std::string command_id(std::string_view name) const;
};

inline constexpr std::string_view kRunTest = "zarn.runTest";
inline constexpr std::string_view kRunAllTests = "zarn.runAllTests";

} // namespace zarn_lsp

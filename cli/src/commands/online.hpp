#pragma once

// The online commands: questions to the service and changes to its data. Each
// command becomes one record, read from the command line's matches; the runner
// sends it through the service client and prints the answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/facts.hpp"
#include "args/grammar.hpp"
#include "value_sets.hpp"

namespace cli::commands::online {

inline constexpr std::string_view kTarget = "cli::commands::online";

using api::Value;
using api::facts::Fact;

struct Actions {
    Value actor;
    Value resource;
    std::vector<Fact> context;
};

struct Authorize {
    Value actor;
    std::string action;
    Value resource;
    std::vector<Fact> context;
    bool fail_on_deny = false;
};

struct AuthorizeLocal {
    Value actor;
    std::string action;
    Value resource;
    std::string data_bindings; // the configuration file's path
    std::vector<Fact> context;
};

struct ActionsLocal {
    Value actor;
    Value resource;
    std::string data_bindings;
    std::vector<Fact> context;
};

struct AuthorizeResources {
    Value actor;
    std::string action;
    std::vector<Value> resources; // may be empty
    std::vector<Fact> context;
};

struct Clear {
    bool confirm = false;
};

struct Delete {
    std::string predicate;
    std::vector<Value> args;
};

struct Get {
    std::optional<std::string> predicate;
    std::vector<Value> args;
    std::optional<std::uint32_t> limit;
};

struct Inspect {
    Value object; // the wildcard when not given
};

struct List {
    Value actor;
    std::string action;
    std::string resource_type;
    std::vector<Fact> context;
};

struct ListLocal {
    Value actor;
    std::string action;
    std::string resource_type;
    std::string column;
    std::string data_bindings;
    std::vector<Fact> context;
};

// The `policy` command's arguments (not the wire type of a policy text).
struct Policy {
    bool force = false;
    bool fail_fast = false;
    bool preview = false;
    PreviewFormat preview_format = PreviewFormat::Pretty;
    std::vector<std::string> files;
};

struct Query {
    std::string predicate;
    std::vector<Value> args;
    std::vector<Fact> context;
};

struct Tell {
    std::string predicate;
    std::vector<Value> args;
};

struct Test {
    std::vector<std::string> files;
    bool fail_fast = false;
    bool watch = false;
};

using OnlineCommand = std::variant<Actions, Authorize, AuthorizeLocal, ActionsLocal, AuthorizeResources,
                                   Clear, Delete, Get, Inspect, List, ListLocal, Policy, Query, Tell, Test>;

// ---- command line ----

// A `type:id` argument: "_" (or "_:_") is the wildcard, "T:_" any T, "T:I" a typed id, a bare word a
// String. An id without a type and a text with more than one colon are refused with the texts users see.
std::expected<Value, std::string> value_from_arg(std::string_view text);
// A `--context` fact: the predicate and one `type:id` argument per further word.
std::expected<Fact, std::string> fact_from_arg(std::string_view text);
// `--limit`: an unsigned 32-bit decimal number.
std::expected<std::uint32_t, std::string> limit_from_arg(std::string_view text);

// Adds the fifteen online subcommands to the top-level command, in help order.
void declare(args::Command& root);
bool owns(std::string_view name);
// The record of a parsed online subcommand; the error is a usage error's text.
std::expected<OnlineCommand, std::string> command_of(std::string_view name, const args::Matches& matches);

// "String:read" is "read"; any other action stays as it is.
std::string strip_string_type_prefix(std::string action);

} // namespace cli::commands::online

namespace cli::commands {
struct Family;
extern const Family kOnlineFamily;
} // namespace cli::commands

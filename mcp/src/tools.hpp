#pragma once

// The tool catalogue: each tool's name, description and input schema, and the routing of a call to its
// operation through the decoding of its parameter record.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "mcp/server.hpp"
#include "params.hpp"

namespace cli::mcp {

// A JSON-RPC error as the server sends it.
struct ProtocolError {
    int code = 0;
    std::string message;
    std::optional<api::json::Tree> data{};
};

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kParseError = -32700;

// The outcome of one tool operation: a text for the assistant, or the error of the request.
using ToolResult = std::expected<std::string, ProtocolError>;

// What an operation may use: the shared service.
struct ToolContext {
    Service& service;
};

// The operations behind the tools.
namespace tools {
ToolResult get_policy(const ToolContext& ctx);
ToolResult get_facts(const ToolContext& ctx, GetFactsParams params);
ToolResult authorize(const ToolContext& ctx, AuthorizeQueryParams params);
ToolResult query(const ToolContext& ctx, QueryQueryParams params);
ToolResult test_policy(const ToolContext& ctx, TestPolicyQueryParams params);
ToolResult validate_policy(const ToolContext& ctx, ValidatePolicyParams params);
ToolResult add_fact(const ToolContext& ctx, AddFactParams params);
ToolResult delete_fact(const ToolContext& ctx, DeleteFactParams params);
ToolResult clear_data(const ToolContext& ctx);
ToolResult set_policy(const ToolContext& ctx, SetPolicyParams params);

// Facts as the assistant reads them: ("has_role", User{"alice"}, "admin", 3), one per line.
std::string format_facts(const std::vector<api::facts::Fact>& facts);
} // namespace tools

struct ToolEntry {
    std::string_view name;
    std::string description;
    std::shared_ptr<const api::json::Tree> input_schema;
    // Decodes the arguments and runs the operation.
    ToolResult (*call)(const ToolContext& ctx, const api::json::Tree& arguments);
};

class ToolCatalogue {
public:
    ToolCatalogue();

    // The descriptors that answer tools/list: name, description and input schema of every tool.
    api::json::Tree list() const;
    // The answer to tools/call: a call result with one text item, or the request's error. Absent arguments
    // count as an empty object.
    std::expected<api::json::Tree, ProtocolError> call(const ToolContext& ctx, std::string_view name,
                                                       const std::optional<api::json::Tree>& arguments) const;

    const std::vector<ToolEntry>& entries() const { return entries_; }

private:
    std::vector<ToolEntry> entries_;
};

} // namespace cli::mcp

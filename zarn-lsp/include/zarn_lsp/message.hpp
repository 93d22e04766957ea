// One JSON-RPC 2.0 message of the language server, in either direction, and the channel that takes the
// server's outgoing messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.hpp"

namespace zarn_lsp {

using Json = api::json::Tree;

// A JSON value: a value tree (as messages are read), or compact text already written by the codec (the
// server's answers, which are written once rather than built as a tree and then written).
class JsonValue {
public:
    JsonValue() = default;
    JsonValue(Json tree) : tree_(std::move(tree)) {}
    static JsonValue encoded(std::string text) {
        JsonValue v;
        v.text_ = std::move(text);
        return v;
    }
    bool is_null() const { return text_ ? *text_ == "null" : tree_.is_null(); }
    // The value as a tree (written text is read back on first use).
    const Json& tree() const;
    void append_to(std::string& out) const;

private:
    mutable Json tree_;
    mutable std::optional<std::string> text_;
};

// Members in this order, which is also the order in which they are written.
struct LspMessage {
    std::string jsonrpc = "2.0";
    std::optional<std::string> method;
    // Null when absent; omitted from the output when null.
    JsonValue params;
    // Absent (or null on input) for a notification.
    std::optional<Json> id;
    std::optional<JsonValue> result;
    std::optional<Json> error;

    bool is_request() const { return id.has_value(); }

    static LspMessage reply(Json id, JsonValue result);
    static LspMessage notification(std::string method, JsonValue params);
    // An error reply: `code`, `message` and `data` (null when absent), in that order.
    static LspMessage error_reply(std::optional<Json> id, std::int64_t code, std::string message,
                                  std::optional<Json> data = std::nullopt);
};

// The error object of a reply: `data` is written as null when absent.
struct LspResponseError {
    std::int64_t code = 0;
    std::string message;
    std::optional<Json> data;
};

// The code of every error reply the server sends.
inline constexpr std::int64_t kErrorCode = -32803;

// The message written as compact JSON.
std::string to_json(const LspMessage& message);

// Decodes one message body. A member given twice, a missing "jsonrpc", anything but white space after
// the value, or text that is not JSON fails with the codec's message.
api::json::Result<LspMessage> decode_message(std::string_view body);

class LspSender {
public:
    virtual ~LspSender() = default;
    virtual void send(LspMessage message) = 0;
};

} // namespace zarn_lsp

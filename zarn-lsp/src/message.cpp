/*
 * Reads and writes the JSON-RPC messages of the language server. Incoming bytes are decoded into a
 * private record that can tell an absent member from a null one, and then moved into an
 * LspMessage. Outgoing messages come from the factory functions and are written by to_json, which
 * splices in already encoded values as they are.
 */
#include "zarn_lsp/message.hpp"

namespace zarn_lsp {
namespace {
// A member that counts as given even when its value is null (a reply's null result).
struct PresentJson {
    bool present = false;
    Json value;
};
// The wire form of a message, with room for requests, notifications and replies alike; which one
// it is depends on the members that were given.
struct Incoming {
    std::string jsonrpc;
    std::optional<std::string> method;
    Json params;
    std::optional<Json> id;
    PresentJson result;
    PresentJson error;
};
} // namespace
} // namespace zarn_lsp

namespace api::json {
template <> struct Codec<zarn_lsp::LspResponseError> : RecordCodec<zarn_lsp::LspResponseError> {
    using E = zarn_lsp::LspResponseError;
    static constexpr auto descriptor = record<E>("struct LspResponseError", field("code", &E::code),
                                                 field("message", &E::message), field("data", &E::data));
};
template <> struct Codec<zarn_lsp::PresentJson> {
    // Runs only when the member occurs in the input, so the flag separates "result":null from no
    // result at all.
    static Status decode(Source& s, zarn_lsp::PresentJson& out) {
        out.present = true;
        return s.read_tree(out.value);
    }
};
template <> struct Codec<zarn_lsp::LspMessage> {
    using M = zarn_lsp::LspMessage;
    using I = zarn_lsp::Incoming;
    // Members read with field_or_default may be missing: params then stays null, and result and
    // error keep present at false.
    static constexpr auto descriptor =
        record<I>("struct LspMessage", field("jsonrpc", &I::jsonrpc), field("method", &I::method),
                  field_or_default("params", &I::params), field("id", &I::id),
                  field_or_default("result", &I::result), field_or_default("error", &I::error));
    static Status decode(Source& s, M& out) {
        I in;
        auto st = decode_record(s, in, descriptor);
        // The output is touched only after the whole record has decoded, so a failure leaves it as
        // it was.
        if (!st)
            return st;
        out.jsonrpc = std::move(in.jsonrpc);
        out.method = std::move(in.method);
        out.params = std::move(in.params);
        // A null id is no id: the message is a notification.
        if (in.id && !in.id->is_null())
            out.id = std::move(in.id);
        if (in.result.present)
            out.result = std::move(in.result.value);
        if (in.error.present)
            out.error = std::move(in.error.value);
        return st;
    }
};
} // namespace api::json

namespace zarn_lsp {

// Parses the encoded text on first use and keeps the tree in its place, so later calls cost
// nothing. Text that does not parse becomes null. The reference points into this object and lives
// no longer than it does.
const Json& JsonValue::tree() const {
    if (text_) {
        auto parsed = api::json::parse_tree(*text_);
        tree_ = parsed ? std::move(*parsed) : Json();
        text_.reset();
    }
    return tree_;
}

// Text still in encoded form is copied unparsed; once tree() has been called, the value is dumped
// from the tree instead.
void JsonValue::append_to(std::string& out) const {
    if (text_)
        out += *text_;
    else
        out += api::json::dump(tree_);
}

LspMessage LspMessage::reply(Json id, JsonValue result) {
    LspMessage m;
    m.id = std::move(id);
    m.result = std::move(result);
    return m;
}

LspMessage LspMessage::notification(std::string method, JsonValue params) {
    LspMessage m;
    m.method = std::move(method);
    m.params = std::move(params);
    return m;
}

LspMessage LspMessage::error_reply(std::optional<Json> id, std::int64_t code, std::string message,
                                   std::optional<Json> data) {
    LspMessage m;
    m.id = std::move(id);
    // The error is turned into a tree here, so the message holds it in the same form as a decoded
    // one.
    m.error = api::json::to_tree(LspResponseError{code, std::move(message), std::move(data)});
    return m;
}

// The members in record order, absent ones left out; each value is written by the codec.
std::string to_json(const LspMessage& m) {
    std::string out;
    out.reserve(128);
    out += "{\"jsonrpc\":";
    out += api::json::to_compact(m.jsonrpc);
    if (m.method) {
        out += ",\"method\":";
        out += api::json::to_compact(*m.method);
    }
    // Null params are omitted, so a notification built with a null value carries no params member.
    if (!m.params.is_null()) {
        out += ",\"params\":";
        m.params.append_to(out);
    }
    if (m.id) {
        out += ",\"id\":";
        out += api::json::dump(*m.id);
    }
    // Tests whether a result was set and not whether it is null: a reply with a null result still
    // writes "result":null, which JSON-RPC needs to mark success.
    if (m.result) {
        out += ",\"result\":";
        m.result->append_to(out);
    }
    if (m.error) {
        out += ",\"error\":";
        out += api::json::dump(*m.error);
    }
    out += '}';
    return out;
}

api::json::Result<LspMessage> decode_message(std::string_view body) {
    return api::json::from_bytes<LspMessage>(body);
}

} // namespace zarn_lsp

#include "zarn_lsp/message.hpp"

namespace api::json {
template <> struct Codec<zarn_lsp::LspMessage> {
    using M = zarn_lsp::LspMessage;
    static constexpr auto descriptor =
        record<M>("struct LspMessage", field("jsonrpc", &M::jsonrpc), field("method", &M::method),
                  field_or_default("params", &M::params), field("id", &M::id), field("result", &M::result),
                  field("error", &M::error));
    static Status decode(Source& s, M& out) {
        auto st = decode_record(s, out, descriptor);
        // A null id is no id: the message is a notification.
        if (st && out.id && out.id->is_null())
            out.id.reset();
        return st;
    }
    template <class W> static void encode(W& w, const M& m) {
        w.begin_object();
        w.key("jsonrpc");
        w.string(m.jsonrpc);
        if (m.method) {
            w.key("method");
            w.string(*m.method);
        }
        if (!m.params.is_null()) {
            w.key("params");
            w.tree(m.params);
        }
        if (m.id) {
            w.key("id");
            w.tree(*m.id);
        }
        if (m.result) {
            w.key("result");
            w.tree(*m.result);
        }
        if (m.error) {
            w.key("error");
            w.tree(*m.error);
        }
        w.end_object();
    }
};
} // namespace api::json

namespace zarn_lsp {

LspMessage LspMessage::reply(Json id, Json result) {
    LspMessage m;
    m.id = std::move(id);
    m.result = std::move(result);
    return m;
}

LspMessage LspMessage::notification(std::string method, Json params) {
    LspMessage m;
    m.method = std::move(method);
    m.params = std::move(params);
    return m;
}

LspMessage LspMessage::error_reply(std::optional<Json> id, std::int64_t code, std::string message,
                                   std::optional<Json> data) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::move(message);
    error["data"] = data ? std::move(*data) : Json(nullptr);
    LspMessage m;
    m.id = std::move(id);
    m.error = std::move(error);
    return m;
}

std::string to_json(const LspMessage& message) {
    return api::json::to_compact(message);
}

api::json::Result<LspMessage> decode_message(std::string_view body) {
    return api::json::from_bytes<LspMessage>(body);
}

} // namespace zarn_lsp

/*
 * Decodes a document URI from a JSON string, storing the form url::parse returns and rejecting
 * text that is no absolute URL.
 */
#include "protocol.hpp"

#include "url.hpp"

namespace api::json {

Status Codec<zarn_lsp::protocol::DocumentUri>::decode(Source& s, zarn_lsp::protocol::DocumentUri& out) {
    std::string text;
    if (auto st = s.read_string(text); !st)
        return st;
    auto parsed = zarn_lsp::url::parse(text);
    if (!parsed)
        return std::unexpected(msg::invalid_value(msg::unexpected_string(text), "an absolute URL"));
    out.text = std::move(*parsed);
    return {};
}

} // namespace api::json

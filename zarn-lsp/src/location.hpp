// Source spans turned into document locations. Each policy source is a document named by its URL; the
// locator parses that name and indexes the text's lines once per source, so that locating many spans of
// one document costs a lookup each.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "line_index.hpp"
#include "protocol.hpp"
#include "zarn_ast/sources.hpp"

namespace zarn_lsp::location {

class Locator {
public:
    // The document URL and range of a context: nothing when its source has no name or the name is not an
    // absolute URL.
    std::optional<protocol::Location> from_context(const zarn_ast::Context& context);
    // The same for a node's source info: nothing unless it is a parser span.
    std::optional<protocol::Location> get_location(const zarn_ast::SourceInfo& info);
    // The link from one span to another; nothing unless both can be located.
    std::optional<protocol::LocationLink> get_location_link(const zarn_ast::SourceInfo& origin,
                                                            const zarn_ast::SourceInfo& target);

    // Forgets every source (after a validation replaced them).
    void clear() { entries_.clear(); }

private:
    struct Entry {
        zarn_ast::SourceRef source; // keeps the text (and the key) alive
        std::optional<std::string> url;
        std::optional<LineIndex> index;
    };
    Entry& entry(const zarn_ast::SourceRef& source);
    std::unordered_map<const zarn_ast::Source*, std::unique_ptr<Entry>> entries_;
};

// Whether the span lies in the document `uri` and holds `position` (both ends inclusive).
bool span_holds(Locator& locator, const zarn_ast::SourceInfo& info, const std::string& uri,
                protocol::Position position);

} // namespace zarn_lsp::location

/*
 * Turns source spans into URL and range pairs through a cache with one entry per source object.
 * The other lookups all end in from_context, which fetches or builds the entry and converts both
 * offsets with its line index. Sources without a usable URL are cached too, so their name is not
 * parsed again.
 */
#include "location.hpp"

#include "url.hpp"

namespace zarn_lsp::location {

Locator::Entry& Locator::entry(const zarn_ast::SourceRef& source) {
    // Keyed by the source's address. The entry holds a SourceRef, so that address cannot be reused
    // for another source while the entry exists.
    auto& slot = entries_[source.get()];
    if (!slot) {
        slot = std::make_unique<Entry>();
        slot->source = source;
        if (source->filename)
            slot->url = url::parse(*source->filename);
        // The index views the text inside the source, which the reference stored above keeps
        // alive. It exists exactly when the URL does, so from_context checks only the URL before
        // using it.
        if (slot->url)
            slot->index.emplace(source->src);
    }
    return *slot;
}

std::optional<protocol::Location> Locator::from_context(const zarn_ast::Context& context) {
    if (!context.source)
        return std::nullopt;
    Entry& e = entry(context.source);
    if (!e.url)
        return std::nullopt;
    return protocol::Location{*e.url,
                              protocol::Range{protocol::Position::from(e.index->position(context.left)),
                                              protocol::Position::from(e.index->position(context.right))}};
}

std::optional<protocol::Location> Locator::get_location(const zarn_ast::SourceInfo& info) {
    const auto* span = info.span();
    if (span == nullptr)
        return std::nullopt;
    return from_context(zarn_ast::Context{span->source, span->left, span->right});
}

std::optional<protocol::LocationLink> Locator::get_location_link(const zarn_ast::SourceInfo& origin,
                                                                 const zarn_ast::SourceInfo& target) {
    auto from = get_location(origin);
    auto to = get_location(target);
    if (!from || !to)
        return std::nullopt;
    return protocol::LocationLink{from->range, to->uri, to->range, to->range};
}

bool span_holds(Locator& locator, const zarn_ast::SourceInfo& info, const std::string& uri,
                protocol::Position position) {
    auto location = locator.get_location(info);
    return location && location->uri == uri && location->range.contains(position);
}

} // namespace zarn_lsp::location

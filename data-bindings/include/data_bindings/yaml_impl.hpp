/*
 * Loads a text as YAML, hands its root node to a caller's callback and returns the value or one
 * error text. The first failure wins, in this order: precheck, the callback, an error stored on
 * the document, then a second document.
 */
#pragma once

namespace data_bindings::yaml {

namespace detail {
std::optional<std::string> precheck(const Stream& stream);
std::string finish(const Error& e);
} // namespace detail

template <class T>
std::expected<T, std::string> read_document(std::string_view text,
                                            const std::function<Result<T>(Reader&, std::size_t)>& read) {
    Stream stream = load(text);
    if (auto early = detail::precheck(stream))
        return std::unexpected(std::move(*early));
    Reader reader(*stream.document);
    Result<T> value = read(reader, 0);
    if (!value)
        return std::unexpected(detail::finish(value.error()));
    // A value that was read without error is still dropped when the document itself holds one.
    if (stream.document->error)
        return std::unexpected(detail::finish(*stream.document->error));
    if (stream.more_documents)
        return std::unexpected(
            std::string("deserializing from YAML containing more than one document is not supported"));
    return std::move(*value);
}

} // namespace data_bindings::yaml

/*
 * Builds the client's errors and turns them into readable text. Each factory fixes the kind and
 * stores just the data that kind needs: a text, a URL, a time limit or a chain of causes.
 * to_string picks the sentence by kind, and format_error_chain appends the chain when the error
 * holds one.
 */
#include "client/client_error.hpp"

#include <fmt/core.h>

namespace cli::client {

using failure_helpers::ErrorChain;

ClientError ClientError::encode(ErrorChain source) {
    // The message is copied out before source is moved. Reading it inside the constructor call
    // would depend on argument evaluation order, which the language leaves open, and could read a
    // moved-from chain. The three factories below keep the same order.
    std::string text = source.message();
    return ClientError(Kind::Encode, std::move(text), std::move(source));
}
ClientError ClientError::serialize_fact_type(ErrorChain source) {
    std::string text = source.message();
    return ClientError(Kind::SerializeFactType, std::move(text), std::move(source));
}
ClientError ClientError::request(ErrorChain source) {
    std::string text = source.message();
    return ClientError(Kind::Request, std::move(text), std::move(source));
}
ClientError ClientError::parse_response(std::string url, ErrorChain source) {
    std::string text = source.message();
    ClientError e(Kind::ParseResponse, std::move(text), std::move(source));
    e.url_ = std::move(url);
    return e;
}
ClientError ClientError::empty_response(std::string url) {
    ClientError e(Kind::EmptyResponse, {});
    e.url_ = std::move(url);
    return e;
}
ClientError ClientError::sync_timeout() {
    return ClientError(Kind::SyncTimeout, {});
}
ClientError ClientError::database(std::string message) {
    return ClientError(Kind::Database, std::move(message));
}
ClientError ClientError::query_timeout(std::chrono::nanoseconds limit) {
    ClientError e(Kind::QueryTimeout, {});
    e.limit_ = limit;
    return e;
}
ClientError ClientError::result_count() {
    return ClientError(Kind::ResultCount, {});
}
// Gives the same "Request failed" sentence as request, but holds no source, so format_error_chain
// adds no cause lines to it.
ClientError ClientError::request_message(std::string message) {
    return ClientError(Kind::RequestMessage, std::move(message));
}
ClientError ClientError::starting_point(std::string message) {
    return ClientError(Kind::StartingPoint, std::move(message));
}
ClientError ClientError::unhandled(std::string message) {
    return ClientError(Kind::Unhandled, std::move(message));
}

std::string ClientError::to_string() const {
    switch (kind_) {
    case Kind::Encode:
        return fmt::format("Data could not be encoded: {}", text_);
    case Kind::SerializeFactType:
        return fmt::format("Failed to serialize fact type: {}", text_);
    case Kind::Request:
    case Kind::RequestMessage:
        return fmt::format("Request failed: {}", text_);
    case Kind::ParseResponse:
        return fmt::format("Parsing response from url ({}) failed: {}", url_, text_);
    case Kind::EmptyResponse:
        return fmt::format("Unexpected empty response from url ({})", url_);
    case Kind::SyncTimeout:
        return "Timed out syncing fact";
    case Kind::Database:
        return fmt::format("Error querying database: {}", text_);
    case Kind::QueryTimeout:
        return fmt::format("Query exceeded client-side timeout of {}", format_duration(limit_));
    case Kind::ResultCount:
        return "Response has incorrect number of results";
    case Kind::StartingPoint:
        return text_;
    case Kind::Unhandled:
        return fmt::format("Unhandled exception: {}", text_);
    }
    // The switch has no default label; this line covers a kind_ value that matches none of the
    // enumerators.
    return text_;
}

std::string format_error_chain(const ClientError& error) {
    std::string out = error.to_string();
    // The source's own message is also the text that to_string embeds, so it shows twice: a
    // request error with message "a" and cause "b" gives "Request failed: a", then "Caused by: a",
    // then "Caused by: b".
    if (error.source()) {
        out += "\n\nCaused by: " + error.source()->message();
        for (const std::string& cause : error.source()->causes())
            out += "\n\nCaused by: " + cause;
    }
    return out;
}

} // namespace cli::client

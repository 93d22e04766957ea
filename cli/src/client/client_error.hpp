#pragma once

// The error of the service client's sync operations.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <cli/client/duration.hpp>

#include "failure_helpers.hpp"

namespace cli::client {

class ClientError {
public:
    enum class Kind {
        Encode,            // an input/output error while encoding data
        SerializeFactType, // the JSON encoder's error
        Request,           // the HTTP client's error
        ParseResponse,     // the URL and the HTTP client's error
        EmptyResponse,     // the URL
        SyncTimeout,
        Database,
        QueryTimeout, // the client-side limit
        ResultCount,
        RequestMessage, // an already composed text
        StartingPoint,  // a starting-point error, shown unchanged
        Unhandled,
    };

    // `source` is the payload error with its own causes, when it has any:
    // `format_error_chain` lists them after this error's text.
    static ClientError encode(failure_helpers::ErrorChain source);
    static ClientError serialize_fact_type(failure_helpers::ErrorChain source);
    static ClientError request(failure_helpers::ErrorChain source);
    static ClientError parse_response(std::string url, failure_helpers::ErrorChain source);
    static ClientError empty_response(std::string url);
    static ClientError sync_timeout();
    static ClientError database(std::string message);
    static ClientError query_timeout(std::chrono::nanoseconds limit);
    static ClientError result_count();
    static ClientError request_message(std::string message);
    static ClientError starting_point(std::string message);
    static ClientError unhandled(std::string message);

    Kind kind() const { return kind_; }
    std::string to_string() const;
    const std::optional<failure_helpers::ErrorChain>& source() const { return source_; }

private:
    ClientError(Kind kind, std::string text, std::optional<failure_helpers::ErrorChain> source = std::nullopt)
        : kind_(kind), text_(std::move(text)), source_(std::move(source)) {}

    Kind kind_;
    std::string text_; // the payload's text
    std::string url_;
    std::chrono::nanoseconds limit_{};
    std::optional<failure_helpers::ErrorChain> source_;
};

// The text of the error, then its payload's chain of causes.
std::string format_error_chain(const ClientError& error);

} // namespace cli::client

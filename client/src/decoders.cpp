/*
 * Decodes response bodies into typed values; a body that does not decode comes back as an
 * HttpError.
 */
#include "cli/client/decoders.hpp"

namespace cli::client {

std::expected<std::vector<api::facts::Fact>, HttpError> read_facts_response(const Response& response) {
    return json_body<std::vector<api::facts::Fact>>(response);
}

std::expected<api::ApiError, HttpError> read_api_error_body(const Response& response) {
    return json_body<api::ApiError>(response);
}

std::expected<api::types::diff_facts::DiffFactsStatusResponse, HttpError>
read_diff_facts_status_response(const Response& response) {
    // This type has its own decoder, so its error is wrapped by hand, with the decoder's reason as
    // the cause.
    auto decoded = api::types::diff_facts::decode_status_response(response.body);
    if (!decoded)
        return std::unexpected(HttpError::decode().caused_by(decoded.error().to_string()));
    return std::move(*decoded);
}

} // namespace cli::client

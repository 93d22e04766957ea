#pragma once

// Structured API keys: "e_<environment>_<key id>_<secret><checksum>", where the
// checksum is the CRC-32 of everything before it written as six base62 digits.
//
// An ApiToken holds the user's credential. Nothing here logs or prints its
// fields, and the type deliberately has no formatter or stream operator.

#include "api/error.hpp"
#include <expected>
#include <string>
#include <string_view>

namespace api::token {

class ApiToken {
public:
    std::string key_id;
    // Includes the "e_" prefix, as the service expects it.
    std::string environment_id;
    std::string secret;

    // Parses and verifies a structured key. The error is a short text meant to
    // be dropped by the caller (which then treats the key as unstructured); one
    // of the texts names a character of the checksum, so it must never be
    // logged or shown to the user.
    static std::expected<ApiToken, api::Error> from_str(std::string_view text);

    // The key's text form, with a freshly computed (canonical) checksum.
    std::string plaintext() const;

    friend bool operator==(const ApiToken&, const ApiToken&) = default;
};

// The Authorization header value for a configured key: "Bearer <key>" with the
// canonical text of a structured key, otherwise "Basic <key>" with the key
// exactly as configured. Parse errors are dropped here on purpose.
std::string authorization_value(std::string_view configured_key);

} // namespace api::token

#pragma once

// The error of the wire model's parsers and conversions: which kind of input was
// turned away, and the text that says why.

#include <expected>
#include <string>
#include <string_view>

namespace api {

struct Error {
    enum class Kind {
        InvalidValue, // a value ("Type:id") or a typed id
        InvalidFact,  // a fact or one of its arguments
        InvalidToken, // an API key in the service's token form
    };
    Kind kind;
    std::string message;

    const std::string& to_string() const { return message; }
    friend bool operator==(const Error& e, std::string_view text) { return e.message == text; }
    friend bool operator==(const Error&, const Error&) = default;
};

inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
}

} // namespace api

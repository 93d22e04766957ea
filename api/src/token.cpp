/*
 * Parses and prints API keys and builds the authorization value from a configured key. A key is
 * four parts joined by underscores, the first being `e`, followed directly by a six-character
 * base-62 checksum, which is the CRC-32 of everything before it. Parsing checks the length, then
 * the checksum, and only then splits the parts; printing joins the parts again and computes the
 * checksum afresh. Whether parsing succeeds decides which authorization scheme is used.
 */
#include "api/token.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/core.h>
#include <zlib.h>

namespace api::token {
namespace {

// Six base-62 digits can hold any 32-bit value: 62^6 is about 56.8 billion against 4.29 billion,
// while five digits reach only about 916 million.
constexpr std::size_t kChecksumLength = 6;
constexpr std::string_view kBase62Digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::uint32_t crc32_of(std::string_view bytes) {
    // zlib takes a uInt length; keys are short, but stay correct for any size.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        // The running value goes back in with each chunk, so the chunks count as one continuous
        // input.
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), chunk);
        bytes.remove_prefix(chunk);
    }
    return static_cast<std::uint32_t>(crc);
}

// The inverse of `kBase62Digits`, and must stay in step with it: '9' is 9, 'A' is 10, 'Z' is 35,
// 'a' is 36 and 'z' is 61.
std::optional<std::uint32_t> base62_digit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 36;
    return std::nullopt;
}

// Fills the digits from the right and leaves the rest as '0', so the width is fixed: 125 is 2 * 62
// + 1 and gives "000021", and 0 gives "000000".
std::string base62_checksum(std::uint32_t value) {
    std::string digits(kChecksumLength, '0');
    for (std::size_t i = kChecksumLength; i-- > 0 && value != 0;) {
        digits[i] = kBase62Digits[value % 62];
        value /= 62;
    }
    return digits;
}

// A byte shown as the character with that code point (so a stray byte of a
// multi-byte sequence still prints as one valid character).
std::string byte_as_char(unsigned char c) {
    if (c < 0x80)
        return std::string(1, static_cast<char>(c));
    // Two-byte UTF-8 form: 0xE9 becomes 0xC3 0xA9.
    return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Compares without an early exit, so the time taken says nothing about where
// the values differ.
bool equal_in_constant_time(std::uint32_t a, std::uint32_t b) {
    volatile std::uint32_t diff = a ^ b;
    return diff == 0;
}

} // namespace

std::expected<ApiToken, api::Error> ApiToken::from_str(std::string_view text) {
    // The parse emits no log events: nothing of the key may reach a log.
    if (text.size() < kChecksumLength)
        return api::fail(api::Error::Kind::InvalidToken, std::string("invalid token"));

    // The length check above keeps this subtraction from wrapping; a text of exactly six
    // characters has an empty body.
    const std::string_view body = text.substr(0, text.size() - kChecksumLength);
    const std::string_view checksum = text.substr(text.size() - kChecksumLength);

    // Least significant digit last; walking from the right reports the
    // rightmost bad character.
    std::uint64_t decoded = 0;
    std::uint64_t weight = 1;
    for (std::size_t i = kChecksumLength; i-- > 0;) {
        const auto c = static_cast<unsigned char>(checksum[i]);
        const auto digit = base62_digit(c);
        // The reported position counts from 1 within the checksum, not within the whole key.
        if (!digit)
            return api::fail(api::Error::Kind::InvalidToken,
                             fmt::format("Invalid character '{}' at position {}", byte_as_char(c), i + 1));
        decoded += *digit * weight;
        weight *= 62;
    }

    if (!equal_in_constant_time(crc32_of(body), static_cast<std::uint32_t>(decoded)))
        return api::fail(api::Error::Kind::InvalidToken, std::string("checksum did not match"));

    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = body.find('_', start);
        // Tested before the store, so a fifth part, as in `e_a_b_c_d`, is refused instead of
        // written past the array.
        if (count == parts.size())
            return api::fail(api::Error::Kind::InvalidToken, std::string("could not parse"));
        parts[count++] =
            body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (count != parts.size() || parts[0] != "e")
        return api::fail(api::Error::Kind::InvalidToken, std::string("could not parse"));

    for (char c : parts[1]) {
        if (!is_ascii_alnum(c))
            return api::fail(api::Error::Kind::InvalidToken, std::string("invalid environment ID"));
    }

    ApiToken token;
    token.key_id = std::string(parts[2]);
    // The prefix stays in the stored ID, which is why `plaintext` does not add it.
    token.environment_id = fmt::format("e_{}", parts[1]);
    token.secret = std::string(parts[3]);
    return token;
}

std::string ApiToken::plaintext() const {
    std::string text;
    text.reserve(environment_id.size() + key_id.size() + secret.size() + 2 + kChecksumLength);
    text += environment_id;
    text += '_';
    text += key_id;
    text += '_';
    text += secret;
    // Has to come last: the checksum covers all the text appended so far.
    text += base62_checksum(crc32_of(text));
    return text;
}

// Any parse error is dropped, and the configured key is then sent unchanged under `Basic`.
std::string authorization_value(std::string_view configured_key) {
    if (auto token = ApiToken::from_str(configured_key))
        return fmt::format("Bearer {}", token->plaintext());
    return fmt::format("Basic {}", configured_key);
}

} // namespace api::token

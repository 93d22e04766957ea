/*
 * Checks how an API key string is parsed, written back and turned into an Authorization header
 * value. A key here is a body, `e_<environment>_<id>_<secret>`, followed by six base62 digits that
 * hold the CRC-32 of that body. The helpers compute the checksum apart from the code under test,
 * so a case can break the structure while the checksum stays right, or the reverse.
 */
#include "api/token.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using api::token::ApiToken;

std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Fills the six places from the right, so small values keep leading zeros: 63 gives "000011". Six
// digits hold values below 62^6 = 56,800,235,584, enough for every CRC-32; higher digits of a
// larger value are dropped.
std::string base62(std::uint64_t v) {
    const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out(6, '0');
    for (int i = 5; i >= 0; --i, v /= 62)
        out[i] = digits[v % 62];
    return out;
}

// A body with its correct checksum appended.
std::string signed_key(const std::string& body) {
    return body + base62(crc_of(body));
}

struct KeyCase {
    const char* label;
    std::string key;
    std::string error; // empty: parses
    std::string header;
};

TEST(ApiToken, VerdictsAndAuthorizationHeader) {
    const std::string good = signed_key("e_prod01_kid_s3cr3t");
    std::string typo = good;
    typo[3] = 'x';
    const std::string body = "e_env_id_secret";
    // Adding 2^32 changes the digits but not the low 32 bits, and the sum stays below 2^33, so it
    // still fits in six digits. Such a key parses, but its header carries the digits of the plain
    // CRC.
    const std::string non_canonical = body + base62(std::uint64_t{crc_of(body)} + (std::uint64_t{1} << 32));

    // An empty body has CRC 0, so "000000" passes the checksum and fails on structure, while
    // "000001" fails on the checksum. Positions count from 1 within the last six characters: in
    // "cAB-CDE" these are "AB-CDE", which puts the hyphen third.
    const KeyCase cases[] = {
        {"valid", good, "", "Bearer " + good},
        {"empty id and secret", signed_key("e___"), "", "Bearer " + signed_key("e___")},
        {"empty environment", signed_key("e__k_s"), "", "Bearer " + signed_key("e__k_s")},
        {"non-canonical checksum", non_canonical, "", "Bearer " + signed_key(body)},
        {"typo", typo, "checksum did not match", "Basic " + typo},
        {"five bytes", "e_a_b", "invalid token", "Basic e_a_b"},
        {"six bytes, empty body", "000000", "could not parse", "Basic 000000"},
        {"six bytes, wrong checksum", "000001", "checksum did not match", "Basic 000001"},
        {"hyphen in checksum", "e_a_b_cAB-CDE", "Invalid character '-' at position 3", "Basic e_a_b_cAB-CDE"},
        {"rightmost bad character", "e_a_b_cA-B-DE", "Invalid character '-' at position 4",
         "Basic e_a_b_cA-B-DE"},
        {"three parts", signed_key("e_env_id"), "could not parse", "Basic " + signed_key("e_env_id")},
        {"five parts", signed_key("e_env_a_b_c"), "could not parse", "Basic " + signed_key("e_env_a_b_c")},
        {"upper-case E", signed_key("E_env_a_b"), "could not parse", "Basic " + signed_key("E_env_a_b")},
        {"doubled e", signed_key("ee_env_a_b"), "could not parse", "Basic " + signed_key("ee_env_a_b")},
        {"hyphen in environment", signed_key("e_pr-od_a_b"), "invalid environment ID",
         "Basic " + signed_key("e_pr-od_a_b")},
        {"non-ASCII environment", signed_key("e_pr\xC3\xA9_a_b"), "invalid environment ID",
         "Basic " + signed_key("e_pr\xC3\xA9_a_b")},
        {"unstructured key", "sk_live_abc_ef", "Invalid character '_' at position 4", "Basic sk_live_abc_ef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = ApiToken::from_str(c.key);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.error);
        }
        EXPECT_EQ(api::token::authorization_value(c.key), c.header);
    }
}

TEST(ApiToken, FieldsAndRoundTrip) {
    const std::string key = signed_key("e_Prod9_key-1_s:e c!r");
    auto token = ApiToken::from_str(key);
    ASSERT_TRUE(token.has_value());
    // The environment id keeps its `e_` prefix, unlike a plain split at the underscores.
    EXPECT_EQ(token->environment_id, "e_Prod9");
    EXPECT_EQ(token->key_id, "key-1");
    EXPECT_EQ(token->secret, "s:e c!r");
    EXPECT_EQ(token->plaintext(), key);
}

TEST(ApiToken, PlaintextPadsChecksumWithZeros) {
    // Find a body whose CRC is small enough to need left padding.
    for (int i = 0; i < 200000; ++i) {
        const std::string body = "e_env_" + std::to_string(i) + "_s";
        if (crc_of(body) < 62u * 62u * 62u * 62u * 62u) {
            // The members go key id first, then environment id, which is not their order in the
            // key text.
            ApiToken token{std::to_string(i), "e_env", "s"};
            const std::string text = token.plaintext();
            EXPECT_EQ(text.substr(text.size() - 6, 1), "0");
            EXPECT_EQ(ApiToken::from_str(text).value(), token);
            return;
        }
    }
    FAIL() << "no short checksum found";
}

} // namespace

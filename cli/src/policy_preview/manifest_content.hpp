#pragma once

// Buffered content: a typed copy of a YAML value, from which the query body of
// a manifest entry is decoded once all its keys are known. Decoding errors
// from here carry no position; the reader adds the entry's.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy_preview/manifest_parser.hpp"

namespace cli::policy_preview::manifest_parser {

struct Content {
    enum class Kind { Unit, Bool, U64, I64, F64, String, Seq, Map };
    Kind kind = Kind::Unit;
    bool boolean = false;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    std::string text;
    std::vector<Content> seq;
    std::vector<std::pair<Content, Content>> map;

    // Declared here and defaulted below, once the type is complete: otherwise clang, with the standard
    // library of g++ 12, instantiates the pairs of `map` while `Content` is still incomplete.
    Content();
    Content(const Content&);
    Content(Content&&) noexcept;
    Content& operator=(const Content&);
    Content& operator=(Content&&) noexcept;
    ~Content();

    static Content string(std::string s) {
        Content c;
        c.kind = Kind::String;
        c.text = std::move(s);
        return c;
    }
};

inline Content::Content() = default;
inline Content::Content(const Content&) = default;
inline Content::Content(Content&&) noexcept = default;
inline Content& Content::operator=(const Content&) = default;
inline Content& Content::operator=(Content&&) noexcept = default;
inline Content::~Content() = default;

// How an unexpected value is named in "invalid type" messages.
std::string describe(const Content& content);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);

// Types a plain (unquoted, untagged) scalar the way YAML's core schema does.
Content type_plain_scalar(const std::string& text);

// Types a scalar carrying a core tag (null, bool, int, float, str); an error
// when the text does not fit the tag.
std::expected<Content, std::string> type_tagged_scalar(const std::string& tag, const std::string& text);

// Decodes the members of one entry other than "name" as a query body.
std::expected<ManifestQuery, std::string>
decode_manifest_query(const std::vector<std::pair<Content, Content>>& members);

} // namespace cli::policy_preview::manifest_parser

// Parse errors: every way a policy text can fail to lex or parse, with the source it refers to.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zarn_ast/sources.hpp"

namespace zarn_ast::error {

// What went wrong and where: one of 15 kinds, each with a byte offset (`loc`) into the text.
// The alternatives' order is the kinds' declaration order; never reorder.
struct ParseErrorKind {
    struct IntegerOverflow {
        std::string token;
        std::size_t loc = 0;
        bool operator==(const IntegerOverflow&) const = default;
    };
    struct InvalidTokenCharacter {
        std::string token;
        char32_t c = 0;
        std::size_t loc = 0;
        bool operator==(const InvalidTokenCharacter&) const = default;
    };
    struct InvalidToken {
        std::size_t loc = 0;
        bool operator==(const InvalidToken&) const = default;
    };
    struct UnrecognizedEOF {
        std::size_t loc = 0;
        bool operator==(const UnrecognizedEOF&) const = default;
    };
    struct UnrecognizedToken {
        std::string token;
        std::size_t loc = 0;
        bool operator==(const UnrecognizedToken&) const = default;
    };
    struct ExtraToken {
        std::string token;
        std::size_t loc = 0;
        bool operator==(const ExtraToken&) const = default;
    };
    struct ReservedWord {
        std::string token;
        std::size_t loc = 0;
        bool operator==(const ReservedWord&) const = default;
    };
    struct DuplicateKey {
        std::size_t loc = 0;
        std::string key;
        bool operator==(const DuplicateKey&) const = default;
    };
    struct InvalidResourceBlockKeyword {
        std::string token;
        std::size_t loc = 0;
        bool operator==(const InvalidResourceBlockKeyword&) const = default;
    };
    struct IncompatibleSpecializer {
        std::size_t loc = 0;
        std::string target;
        std::string source;
        bool operator==(const IncompatibleSpecializer&) const = default;
    };
    struct InvalidLiteralSyntax {
        std::size_t loc = 0;
        std::string token;
        bool operator==(const InvalidLiteralSyntax&) const = default;
    };
    struct AssertionMissingKeyword {
        std::size_t loc = 0;
        std::string token;
        bool operator==(const AssertionMissingKeyword&) const = default;
    };
    struct InvalidTestValue {
        std::size_t loc = 0;
        std::string token;
        bool operator==(const InvalidTestValue&) const = default;
    };
    struct AbstractLiteral {
        std::size_t loc = 0;
        std::string token;
        bool operator==(const AbstractLiteral&) const = default;
    };
    struct GenericTestError {
        std::size_t loc = 0;
        std::string token;
        std::string msg;
        bool operator==(const GenericTestError&) const = default;
    };

    using Variant =
        std::variant<IntegerOverflow, InvalidTokenCharacter, InvalidToken, UnrecognizedEOF, UnrecognizedToken,
                     ExtraToken, ReservedWord, DuplicateKey, InvalidResourceBlockKeyword,
                     IncompatibleSpecializer, InvalidLiteralSyntax, AssertionMissingKeyword, InvalidTestValue,
                     AbstractLiteral, GenericTestError>;

    Variant value;

    template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative&&> ParseErrorKind(Alternative&& alternative)
        : value(std::forward<Alternative>(alternative)) {}

    // The byte offset the error points at.
    std::size_t loc() const;
    // The kind's name, e.g. "UnrecognizedToken".
    std::string_view name() const;
    // The message shown to users; it holds no position and no trailing line break.
    std::string message() const;
    // The debug form, e.g. `UnrecognizedToken { token: "(", loc: 0 }`.
    std::string debug() const;

    template <class Alternative> const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    bool operator==(const ParseErrorKind&) const = default;
};

// A failed parse: the kind and the shared source that was being parsed.
struct ParseError {
    ParseErrorKind kind;
    sources::SourceRef source;

    // The kind's message; the position and excerpt are added by whoever shows a context.
    std::string message() const { return kind.message(); }
    // `ParseError { kind: ... }`; the source is not shown.
    std::string debug() const;
    // Where the error is shown: from `loc`, spanning the text the kind carries (its token, or the
    // key of a duplicate key); empty for the kinds that carry no text of the source.
    sources::Context context() const;
};

// The debug escape of a text as messages and debug forms use it (without surrounding quotes):
// \t \r \n \\ \' \" \0, \u{..} for characters that are not printable and for a combining
// character at the start of the text.
std::string escape_debug(std::string_view text);
// The same for a single character; a combining character is always escaped.
std::string escape_debug(char32_t c);

} // namespace zarn_ast::error

template <> struct fmt::formatter<zarn_ast::error::ParseErrorKind> : fmt::formatter<std::string_view> {
    auto format(const zarn_ast::error::ParseErrorKind& kind, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kind.message(), ctx);
    }
};

template <> struct fmt::formatter<zarn_ast::error::ParseError> : fmt::formatter<std::string_view> {
    auto format(const zarn_ast::error::ParseError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.kind.message(), ctx);
    }
};

/*
 * Turns pieces of recognised syntax into tree values: names, ground literals, dictionary fields
 * and whole rules. Each rejected input goes through `fail`, which throws, so a function that
 * returns a value needs no error result and callers see either a finished value or an exception.
 * The typed literal functions check the type name before they build anything. `ParseState` carries
 * what outlives one call: the counter for anonymous variables, the source text and the making of
 * nodes.
 */
#include "actions.hpp"

#include <fmt/format.h>

namespace zarn_ast::parser::detail {

using error::ParseErrorKind;
using terms::ConcreteValue;
using terms::Symbol;

void fail(ParseErrorKind kind) {
    throw Failure{std::move(kind)};
}

namespace {
// Out of line, away from the copy of short literals.
[[gnu::noinline]] void assign_long_text(std::string& copy, std::string_view text) {
    copy.assign(text);
}
} // namespace

// A literal that fits in the string's own buffer is copied there in two loads and two stores that may
// overlap, as wide as its length allows; the general copy would call out for each one.
std::string owned_text(std::string_view text) {
    using terms::detail::bytes_at;
    // One string for every path, made right where the caller keeps it.
    std::string copy;
    const std::size_t n = text.size();
    // A new empty string's capacity is its in-place buffer, so longer text takes the general
    // route. The copy below relies on that bound too: two 8-byte words cover at most 16 bytes.
    if (n > copy.capacity()) [[unlikely]] {
        assign_long_text(copy, text);
        return copy;
    }
    copy.resize_and_overwrite(n, [&](char* to, std::size_t) {
        const char* from = text.data();
        const auto pair = [&]<class Word>(Word) {
            const Word first = bytes_at<Word>(from);
            // The last word ends exactly at the end of the text, so nothing outside it is read.
            // With n = 11 the words cover bytes 0-7 and 3-10; bytes 3-7 are written twice with the
            // same values.
            const Word last = bytes_at<Word>(from + n - sizeof(Word));
            std::memcpy(to, &first, sizeof(Word));
            std::memcpy(to + n - sizeof(Word), &last, sizeof(Word));
        };
        if (n >= 8) {
            pair(std::uint64_t{});
        } else if (n >= 4) {
            pair(std::uint32_t{});
        } else if (n >= 2) {
            pair(std::uint16_t{});
        } else if (n == 1) {
            to[0] = from[0];
        }
        // The returned count becomes the string's length; for empty text nothing is written and it
        // is 0.
        return n;
    });
    return copy;
}

void reserved_name(std::size_t loc) {
    fail(ParseErrorKind::ReservedWord{"_", loc});
}

// Counts up before formatting, so a counter at 0 yields `_var_1`. The leading `_` makes
// `is_temporary_var` true for the result.
Symbol anonymous_variable(ParseState& state) {
    ++state.anonymous_variables;
    return Symbol(fmt::format("_var_{}", state.anonymous_variables));
}

rules::BlockType block_kind(std::string_view word, std::size_t loc) {
    if (word == "actor") {
        return rules::BlockType::Actor;
    }
    if (word == "resource") {
        return rules::BlockType::Resource;
    }
    fail(ParseErrorKind::InvalidResourceBlockKeyword{std::string(word), loc});
}

// `type_hash` must be the lexer's name hash of `type`, since it is handed to `intern` along with
// the text. `String{"x"}` becomes a plain string and loses its tag, while a type without special
// meaning becomes a tagged literal.
ConcreteValue typed_string_literal(std::string_view type, std::uint64_t type_hash, std::size_t type_loc,
                                   std::string_view id, std::size_t id_loc) {
    if (type == "_") {
        fail(ParseErrorKind::ReservedWord{"_", type_loc});
    }
    // The abstract built-in types have no instances of their own.
    if (type == "Actor" || type == "Resource" || type == "Global") {
        fail(ParseErrorKind::AbstractLiteral{type_loc, std::string(type)});
    }
    if (type == "String") {
        return ConcreteValue::string(owned_text(id));
    }
    if (type == "Boolean" || type == "Integer") {
        fail(ParseErrorKind::IncompatibleSpecializer{id_loc, std::string(type), "String"});
    }
    return ConcreteValue::literal(terms::LiteralValue{ParseState::intern(type, type_hash), owned_text(id)});
}

ConcreteValue typed_boolean_literal(std::string_view type, std::size_t type_loc, bool id,
                                    std::size_t id_loc) {
    if (type == "_") {
        fail(ParseErrorKind::ReservedWord{"_", type_loc});
    }
    if (type == "Boolean") {
        return ConcreteValue::boolean(id);
    }
    // Any other type, `Integer` included, is reported with "String" rather than the name written.
    fail(ParseErrorKind::IncompatibleSpecializer{id_loc, "String", "Boolean"});
}

ConcreteValue typed_integer_literal(std::string_view type, std::size_t type_loc, std::int64_t id,
                                    std::size_t id_loc) {
    if (type == "_") {
        fail(ParseErrorKind::ReservedWord{"_", type_loc});
    }
    if (type == "Integer") {
        return ConcreteValue::number(id);
    }
    fail(ParseErrorKind::IncompatibleSpecializer{id_loc, "String", "Integer"});
}

void typed_name_literal(std::string_view id, std::size_t id_loc) {
    fail(ParseErrorKind::InvalidLiteralSyntax{id_loc, std::string(id)});
}

// A rule without a body gets the constant `true` at an empty span where the head ends: a head at
// 0-12 puts it at 12-12. The rule's own source info covers the head only, even when there is a
// body.
rules::Rule make_rule(ParseState& state, rules::RuleHead&& head, const Span& head_span,
                      std::optional<Ast<terms::Expression>>&& body) {
    // Name first, then length, then bytes: the text comparison runs only for `allow` rules.
    const bool is_default_allow = head.name == std::string_view("allow") &&
                                  state.source->src.size() == default_allow_rules.size() &&
                                  state.source->src == default_allow_rules;
    return rules::Rule{
        head.name,
        std::move(head.params),
        body ? std::move(*body)
             : state.root(state.make<terms::Expression>(Span{head_span.end, head_span.end},
                                                        terms::Expression::Boolean{true})),
        state.info(head_span.begin, head_span.end),
        head.nonrec,
        head.noinline,
        is_default_allow,
    };
}

void add_dict_field(DictFields& fields, std::pair<Symbol, Ast<Symbol>> field, std::size_t first_field) {
    // `emplace` leaves an existing entry alone, so a repeated key never replaces the first value;
    // the error carries the position passed as `first_field`.
    const auto [it, inserted] = fields.emplace(field.first, std::move(field.second));
    if (!inserted) {
        fail(ParseErrorKind::DuplicateKey{first_field, it->first.text()});
    }
}

} // namespace zarn_ast::parser::detail

// Checks and constructions of the parser that need more than one line of code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parser_state.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/terms.hpp"

namespace zarn_ast::parser::detail {

[[noreturn]] void reserved_name(std::size_t loc);
terms::Symbol anonymous_variable(ParseState& state);

// A name where the language requires one (predicates, rules, declarations, fixtures, keys):
// `_` is reserved. `hash` is the lexer's hash of the symbol.
inline terms::Symbol name(ParseState& state, std::string_view text, std::uint64_t hash, std::size_t loc) {
    if (text.size() == 1 && text[0] == '_') [[unlikely]] {
        reserved_name(loc);
    }
    return state.intern(text, hash);
}

// A variable's name; a lone `_` gets the next fresh name of this parse.
inline terms::Symbol variable(ParseState& state, std::string_view text, std::uint64_t hash) {
    if (text.size() == 1 && text[0] == '_') [[unlikely]] {
        return anonymous_variable(state);
    }
    return state.intern(text, hash);
}

// `actor` or `resource` before a block name; any other word is rejected.
rules::BlockType block_kind(std::string_view word, std::size_t loc);

// Typed literals `T{...}`: `type_loc` is the start of T, `id_loc` the start of the id, `type_hash`
// the hash of T that the lexer computed.
terms::ConcreteValue typed_string_literal(std::string_view type, std::uint64_t type_hash,
                                          std::size_t type_loc, std::string_view id, std::size_t id_loc);
terms::ConcreteValue typed_boolean_literal(std::string_view type, std::size_t type_loc, bool id,
                                           std::size_t id_loc);
terms::ConcreteValue typed_integer_literal(std::string_view type, std::size_t type_loc, std::int64_t id,
                                           std::size_t id_loc);
[[noreturn]] void typed_name_literal(std::string_view id, std::size_t id_loc);

// A rule line: the head spanning `head`, and its body (a `true` at the end of the head when absent).
rules::Rule make_rule(ParseState& state, rules::RuleHead&& head, const Span& head_span,
                      std::optional<Ast<terms::Expression>>&& body);

// Adds one field to a dictionary literal; `first_field` is where a repeated key is reported.
void add_dict_field(DictFields& fields, std::pair<terms::Symbol, Ast<terms::Symbol>> field,
                    std::size_t first_field);

} // namespace zarn_ast::parser::detail

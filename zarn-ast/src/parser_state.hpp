// What the generated parser shares with its grammar actions and its token feed for one parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn_ast/error.hpp"
#include "zarn_ast/lexer.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"

namespace zarn_ast::parser::detail {

// A byte span of the text: the parser's location type.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Ends a parse from inside a grammar action or the token feed; caught by parse_lines.
struct Failure {
    error::ParseErrorKind kind;
};

[[noreturn]] inline void fail(error::ParseErrorKind kind) {
    throw Failure{std::move(kind)};
}

// A node the parser is building. Optional so that the parser's value slots start empty instead
// of allocating a default node for every reduction.
template <class T> using Node = std::optional<Ast<T>>;

struct AnnotationFlags {
    bool nonrec = false;
    bool noinline = false;
};

// Fields of a dictionary literal while its fields are read.
using DictFields = std::map<terms::Symbol, Ast<terms::Symbol>>;

struct ParseState {
    ParseState(SourceRef src) : source(std::move(src)), lexer(source->src) {}

    SourceRef source;
    lexer::Lexer lexer;
    // Names `_` variables: `_var_1`, `_var_2`, ... in reduction order.
    std::uint64_t anonymous_variables = 0;
    // The end of the last token read: where a premature end of input is reported.
    std::size_t last_end = 0;
    // Kind and start of the last token read (the lookahead when a syntax error is found).
    lexer::TokenKind last_kind = lexer::TokenKind::Semicolon;
    std::size_t last_start = 0;

    std::optional<error::ParseErrorKind> error;
    // The lines read so far, in text order.
    std::vector<Line> lines;
    // Items of the rule head, block and test block being read; each is moved out when its
    // construct is complete.
    std::vector<rules::Parameter> params;
    std::vector<rules::BlockItem> block_items;
    std::vector<rules::Assertion> assertions;

    template <class T> Ast<T> node(const Span& span, T value) const {
        return Ast<T>::from_parser(source, span.begin, span.end, std::move(value));
    }
    SourceInfo info(std::size_t left, std::size_t right) const {
        return SourceInfo::parser(source, left, right);
    }
};

} // namespace zarn_ast::parser::detail

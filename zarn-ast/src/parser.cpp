#include "zarn_ast/parser.hpp"

#include <cassert>
#include <memory>
#include <utility>

#include "parser_state.hpp"
#include "zarn_parser.hh"

namespace zarn_ast::parser {

ParseResult parse_lines(Source source) {
    return parse_lines(std::make_shared<const Source>(std::move(source)));
}

ParseResult parse_lines(SourceRef source) {
    if (!source) {
        source = std::make_shared<const Source>();
    }
    detail::ParseState state(source);
    // A rough count of lines, so that the list is not copied over and over as it grows.
    state.lines.reserve(source->src.size() / 512);
    int status = 0;
    try {
        status = zarn_parse(state);
    } catch (detail::Failure& failure) {
        // Partly built values go with the parse state.
        return std::unexpected(error::ParseError{std::move(failure.kind), std::move(source)});
    }
    if (status != 0) {
        auto kind =
            state.error ? std::move(*state.error) : error::ParseErrorKind::InvalidToken{state.last_end};
        return std::unexpected(error::ParseError{std::move(kind), std::move(source)});
    }
    // Every value the actions made ended up in a line.
    assert(state.pools.drained());
    return std::move(state.lines);
}

} // namespace zarn_ast::parser

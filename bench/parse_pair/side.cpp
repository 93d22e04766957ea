// One side of bench/parse_pair.sh: compiled once for each parser, with that parser's namespace
// renamed by the preprocessor (`-Dzarn_ast=...`) and `PARSE_PAIR_SIDE` naming the entry point, so
// that both parsers live in one program.
#include <chrono>
#include <optional>
#include <string>

#include "zarn_ast/parser.hpp"

// Seconds for one parse of `text`, the release of the lines left out; negative if it fails.
double PARSE_PAIR_SIDE(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<zarn_ast::parser::ParseResult> lines =
        zarn_ast::parser::parse_lines(zarn_ast::Source::new_from(text, "bench.zarn"));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return *lines ? took.count() : -1;
}

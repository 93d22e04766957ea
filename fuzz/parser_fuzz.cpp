// The policy parser: any text parses or fails with an error whose message and excerpt can be shown.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_ast/sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lines = zarn_ast::parser::parse_lines(zarn_ast::sources::Source::new_from(text, "fuzz.zarn"));
    if (!lines) {
        (void)lines.error().message();
        (void)lines.error().context().to_string();
        return 0;
    }
    for (const auto& line : *lines) {
        if (const auto* rule = line.get_if<zarn_ast::Rule>()) {
            (void)zarn_ast::formatting::to_policy_text(*rule);
            (void)zarn_ast::formatting::to_string_multiline(*rule);
        }
    }
    return 0;
}

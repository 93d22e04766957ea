/*
 * Compares the text one reused printer gives for a position with the text of the position's own
 * context, at each byte offset of four small sources.
 */
#include "zarn_core/diagnostic.hpp"

#include <gtest/gtest.h>

namespace {

// The printer must write exactly what a context's own text form writes, for every offset.
TEST(DiagnosticPrinter, SameTextAsTheContextForEveryOffset) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> texts{
        {"f(x) if g(y);\nallow(a) if b(a);\n", "a.zarn"},
        {"é(x) if ü(y);\r\n  日本(z);\r\nlast", std::nullopt},
        {"\n\nx\n", "b.zarn"},
        {"one line", std::nullopt},
    };
    zarn_core::DiagnosticPrinter printer;
    for (const auto& [text, file] : texts) {
        const auto source = zarn_ast::Source::new_from(text, file);
        // The bound takes in the position just past the last byte, and byte steps also land inside
        // multi-byte characters and between `\r` and `\n`.
        for (std::size_t offset = 0; offset <= text.size(); ++offset) {
            const zarn_ast::Context ctx{source, offset, offset};
            EXPECT_EQ(printer.context_text(ctx), ctx.to_string()) << text << " @ " << offset;
        }
    }
}

} // namespace

// `vek-cloud lsp` as an editor runs it: framed messages on standard input, exact frames on standard
// output, nothing else there.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "run_cli.hpp"

namespace {

std::string frame(std::string_view body) {
    return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

TEST(LspCommand, ShutdownAndExit) {
    auto r = vek_test::run_cli(vek_test::RunOptions{.args = {"lsp"},
                                .stdin_data = frame(R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})") +
                                              frame(R"({"jsonrpc":"2.0","method":"exit"})") +
                                              frame(R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})")});
    EXPECT_EQ(r.status, 0);
    // No line break after the body; nothing after "exit".
    EXPECT_EQ(r.out, "Content-Length: 38\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}");
}

TEST(LspCommand, EndOfInputEndsQuietly) {
    auto r = vek_test::run_cli(vek_test::RunOptions{.args = {"lsp"}, .stdin_data = ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    // A notification that cannot be read is skipped with a line on standard error, not on the
    // protocol's stream.
    r = vek_test::run_cli(vek_test::RunOptions{.args = {"lsp"}, .stdin_data = frame("not json") + frame(R"({"jsonrpc":"2.0"})")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("skipping"), std::string::npos) << r.err;
}

TEST(LspCommand, ValidatesOpenDocuments) {
    const std::string open =
        R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///p.zarn",)"
        R"("languageId":"zarn","version":1,"text":"actor User {}\nallow(a, b, c) if x;\n"}}})";
    auto r = vek_test::run_cli(vek_test::RunOptions{.args = {"lsp"}, .stdin_data = frame(open)});
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.out.starts_with("Content-Length: ")) << r.out;
    EXPECT_NE(r.out.find(R"("method":"textDocument/publishDiagnostics","params":{"uri":"file:///p.zarn")"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(R"("severity":1,"code":")"), std::string::npos) << r.out;
}

TEST(LspCommand, TakesNoArguments) {
    auto r = vek_test::run_cli(vek_test::RunOptions{.args = {"lsp", "x"}});
    EXPECT_EQ(r.status, 2);
    r = vek_test::run_cli(vek_test::RunOptions{.args = {"--help"}});
    EXPECT_NE(r.out.find("lsp"), std::string::npos);
    EXPECT_NE(r.out.find("Run a Language Server Protocol server via stdin/stdout"), std::string::npos);
}

} // namespace

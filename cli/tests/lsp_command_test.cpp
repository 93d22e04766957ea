// `vek-cloud lsp` as an editor runs it: framed messages on standard input, exact frames on standard
// output, nothing else there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "run_cli.hpp"

namespace {

std::string frame(std::string_view body) {
    return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

TEST(LspCommand, ShutdownAndExit) {
    auto r = vek_test::run_cli(
        vek_test::RunOptions{.args = {"lsp"},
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
    r = vek_test::run_cli(vek_test::RunOptions{
        .args = {"lsp"}, .stdin_data = frame("not json") + frame(R"({"jsonrpc":"2.0"})")});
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

// The protocol library that editors use, with its stream connection, against the real process. CI must
// have it (scripts/test.sh installs it under build-tools/); elsewhere its absence skips the test.
TEST(LspCommand, EditorClientLibrary) {
    namespace fs = std::filesystem;
    const fs::path modules = fs::path(VEK_SOURCE_DIR) / "build-tools/node_modules";
    const char* ci = std::getenv("CI");
    const bool required = ci != nullptr && std::string_view(ci) == "true";
    vek_test::RunOptions version;
    version.args = {"node", "--version"};
    const bool have = vek_test::run_cli(version, "/usr/bin/env").status == 0 &&
                      fs::exists(modules / "vscode-languageserver-protocol/package.json");
    if (!have) {
        if (required)
            FAIL() << "node or vscode-languageserver-protocol is missing (scripts/test.sh installs it)";
        GTEST_SKIP() << "node or vscode-languageserver-protocol is missing (scripts/test.sh installs it)";
    }
    vek_test::RunOptions client;
    client.args = {"node", std::string(VEK_SOURCE_DIR) + "/cli/tests/lsp/editor_client.js", modules.string(),
                   VEK_CLOUD_BIN};
    client.timeout = std::chrono::milliseconds(60000);
    auto r = vek_test::run_cli(client, "/usr/bin/env");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

} // namespace

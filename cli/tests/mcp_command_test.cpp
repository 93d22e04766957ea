// `vek-cloud experimental mcp` as assistants' hosts run it: protocol lines on standard input and output,
// requests to the scripted fake service, and the MCP SDK's own client end to end.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fake_service/fake_service.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_cli.hpp"

namespace {

using vek_test::run_cli;
using vek_test::RunOptions;

// Each message is one line and must end in a newline. The initialize request has an id and is
// answered; the notification has none and gets no reply.
const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

const std::string kAuthorize =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"authorize","arguments":{"actor_type":"User","actor_id":"alice","action":"read","resource_type":"Repo","resource_id":"acme"}}})"
    "\n";

// The handshake is waiting on standard input, yet nothing may be written to standard output: the
// missing key ends the command before any reply.
TEST(McpCommand, RefusesToStartWithoutAnApiKey) {
    auto r = run_cli(RunOptions{.args = {"experimental", "mcp"}, .stdin_data = kHandshake});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("The VEK_AUTH environment variable must be set to your Vek API Key."),
              std::string::npos)
        << r.err;
}

TEST(McpCommand, ServesToolsOverTheServiceWithItsOwnClientKind) {
    fake_service::FakeService fake;
    fake.on("POST", "/api/authorize", fake_service::Answer::json(200, R"({"allowed":true})"));
    // With both logging options on, log lines that strayed into standard output, or a key written
    // to the logs, would show up in the checks below.
    auto r = run_cli(RunOptions{.args = {"--debug-http", "-vv", "experimental", "mcp"},
                                .env = {{"VEK_URL", fake.url()}, {"VEK_AUTH", "secret-key-marker"}},
                                .stdin_data = kHandshake + kAuthorize});
    EXPECT_EQ(r.status, 0) << r.err;
    // Standard output holds protocol lines only: the description and the one answer.
    std::vector<std::string> lines;
    // Collects only lines that end in a newline; the loop stops when no further one is found.
    for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(r.out.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(nlohmann::json::parse(lines[0])["result"]["protocolVersion"], "2024-11-05");
    // Compares the whole line, so member order counts too. The service's {"allowed":true} reaches
    // the assistant as the text "true".
    EXPECT_EQ(
        lines[1],
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"true"}],"isError":false}})");
    auto request = fake.only_request();
    EXPECT_EQ(request.path, "/api/authorize");
    EXPECT_EQ(request.header("X-Vek-Client-Id"), "mcp");
    EXPECT_EQ(nlohmann::json::parse(request.body)["actor_id"], "alice");
    EXPECT_EQ(r.out.find("secret-key-marker"), std::string::npos);
    EXPECT_EQ(r.err.find("secret-key-marker"), std::string::npos);
}

// A refused tool is an answer within the protocol, not a failure of the process, so the exit
// status stays 0.
TEST(McpCommand, ToolsThatChangeDataAreRefusedAgainstTheHostedService) {
    auto r = run_cli(RunOptions{
        .args = {"experimental", "mcp"},
        .env = {{"VEK_AUTH", "key"}, {"VEK_URL", "https://cloud.vek.dev"}},
        .stdin_data =
            kHandshake +
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"clear_data","arguments":{}}})"
            "\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Searches instead of comparing, because the initialize reply comes first and the message goes
    // on after this sentence.
    EXPECT_NE(
        r.out.find(
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"This tool is only available for dev servers.)"),
        std::string::npos)
        << r.out;
}

TEST(McpCommand, AnswersTheSdkClient) {
    const std::filesystem::path modules =
        std::filesystem::path(VEK_SOURCE_DIR) / "build-tools" / "node_modules";
    // The null test has to come first, as a string_view cannot be built from a null pointer. In CI
    // a missing SDK fails the test, so it cannot drop out of the run unnoticed.
    const bool in_ci = std::getenv("CI") != nullptr && std::string_view(std::getenv("CI")) == "true";
    if (!std::filesystem::exists(modules / "@modelcontextprotocol" / "sdk")) {
        if (in_ci)
            FAIL() << "the MCP SDK is not installed in " << modules << " (scripts/test.sh installs it)";
        GTEST_SKIP() << "the MCP SDK is not installed in " << modules << "; scripts/test.sh installs it";
    }
    fake_service::FakeService fake;
    fake.on("POST", "/api/authorize", fake_service::Answer::json(200, R"({"allowed":false})"));
    const std::filesystem::path policy = std::filesystem::temp_directory_path() / "vek-mcp-e2e.zarn";
    // The temporary stream closes at the end of this statement, so the policy is complete on disk
    // before the child process reads it.
    std::ofstream(policy) << "actor User {}\n";
    // Runs Node in place of the CLI. The script receives the CLI's path and the policy as
    // arguments, and NODE_PATH lets it find the SDK outside its own directory.
    auto r = run_cli(
        RunOptions{.args = {std::string(VEK_SOURCE_DIR) + "/mcp/tests/e2e/sdk_client.cjs", VEK_CLOUD_BIN,
                            policy.string()},
                   .env = {{"VEK_URL", fake.url()}, {"VEK_AUTH", "key"}, {"NODE_PATH", modules.string()}},
                   .timeout = std::chrono::milliseconds(60000)},
        "/usr/bin/node");
    // Removed before the first ASSERT, which would return early and leave the file behind.
    std::filesystem::remove(policy);
    ASSERT_EQ(r.status, 0) << r.err;
    auto seen = nlohmann::json::parse(r.out);
    EXPECT_EQ(seen["instructionsStart"], "A tool for interacting with Vek Cloud APIs");
    EXPECT_EQ(seen["tools"].size(), 10u);
    EXPECT_TRUE(seen["validate"].get<std::string>().starts_with("Validation passed")) << seen["validate"];
    EXPECT_EQ(seen["authorize"], "false");
    // JSON-RPC's code for invalid parameters.
    EXPECT_EQ(seen["refused"]["code"], -32602);
    EXPECT_EQ(fake.only_request().header("X-Vek-Client-Id"), "mcp");
}

} // namespace

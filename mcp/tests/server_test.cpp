// The server as an assistant sees it: lines in, lines out, over pipes, against a scripted service.

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "mcp/server.hpp"
#include "tools.hpp"

namespace {

using api::json::Tree;
using cli::mcp::ServerOptions;

// Records what the tools ask of the service and answers from a script.
class ScriptedService : public cli::mcp::Service {
public:
    // Returned by is_hosted. With it set, HostedServiceRefusalsSendNothing expects add_fact,
    // clear_data and a wildcard get_facts to be refused before any call is recorded.
    bool hosted = false;
    std::string failure; // when set, every call fails with it
    // Scripted answer of both get_facts and post_query, handed back whole whatever predicate or
    // arguments were asked for.
    std::vector<api::facts::Fact> facts;
    bool allowed = true;
    // Makes authorize slow, so that a test can watch a later request finish first.
    std::chrono::milliseconds authorize_delay{0};
    // What get_policy answers; nullopt stands for a service that holds no policy.
    std::optional<api::Policy> stored;

    // Guards `calls`, since requests can be handled at the same time. The scripted fields above
    // have no lock: tests set them before converse starts the server and leave them alone while it
    // runs.
    std::mutex mutex;
    // One text per service call, in order of arrival. That order can differ from the order of the
    // requests, so a test with several calls sorts the list before comparing.
    std::vector<std::string> calls;

    bool is_hosted() const override { return hosted; }

    // Shared body of the calls that return a value: record the call, then answer with `failure` if
    // it is set, else with `value`. A call that fails is therefore still recorded.
    template <class T> std::expected<T, std::string> reply(std::string call, T value) {
        {
            // The inner block releases the lock as soon as the call is recorded.
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
        if (!failure.empty())
            return std::unexpected(failure);
        return value;
    }
    // The same steps as reply for calls without a result; a separate function because a parameter
    // of type void cannot exist.
    std::expected<void, std::string> done(std::string call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
        if (!failure.empty())
            return std::unexpected(failure);
        return {};
    }

    std::expected<std::optional<api::Policy>, std::string> get_policy() override {
        return reply("get_policy", stored);
    }
    std::expected<std::vector<api::facts::Fact>, std::string>
    get_facts(const std::optional<std::string>& predicate, const std::vector<api::Value>& args) override {
        // An absent predicate is recorded as "-" and the arguments by their number, so a get_facts
        // without parameters leaves "get_facts - 0".
        return reply(fmt::format("get_facts {} {}", predicate.value_or("-"), args.size()), facts);
    }
    std::expected<api::policy_tests::PolicyTestResult, std::string> test_policy(const api::Policy& policy,
                                                                                bool fail_fast) override {
        // The result reports success whatever the policy holds; a failing call is scripted through
        // `failure` instead.
        api::policy_tests::PolicyTestResult r;
        r.success = true;
        return reply(fmt::format("test_policy {} {}", policy.filename.value_or("-"), fail_fast), r);
    }
    std::expected<void, std::string> post_fact(const api::facts::Fact& fact) override {
        // The fact goes in as its own text: predicate `f` without arguments gives "post_fact f()".
        return done("post_fact " + fact.to_string());
    }
    std::expected<void, std::string> delete_fact(const api::facts::Fact& fact) override {
        return done("delete_fact " + fact.to_string());
    }
    std::expected<void, std::string> clear_data() override { return done("clear_data"); }
    std::expected<void, std::string> post_policy(const api::Policy& policy, bool force,
                                                 bool fail_fast) override {
        return done(fmt::format("post_policy {} {} {}", policy.filename.value_or("-"), force, fail_fast));
    }
    std::expected<std::vector<api::facts::Fact>, std::string>
    post_query(const std::string& predicate, const std::vector<api::Value>& args,
               const std::vector<api::facts::Fact>& context_facts) override {
        // Records the sizes of the two lists, not their contents: one argument and no context
        // facts on has_role gives "post_query has_role 1 0".
        return reply(fmt::format("post_query {} {} {}", predicate, args.size(), context_facts.size()), facts);
    }
    std::expected<bool, std::string> authorize(const api::Value& actor, const std::string& action,
                                               const api::Value& resource,
                                               const std::vector<api::facts::Fact>& context_facts) override {
        // Sleeps before reply takes the mutex, so other calls can be recorded during the delay.
        std::this_thread::sleep_for(authorize_delay);
        return reply(fmt::format("authorize {} {} {} {}", actor.to_string(), action, resource.to_string(),
                                 context_facts.size()),
                     allowed);
    }
};

// Turns a status into text that can be compared directly. A run that unexpectedly succeeds shows
// up as "(success)" in the failed comparison, and error() is not called on a success.
std::string error_of(const std::expected<void, std::string>& status) {
    return status ? std::string("(success)") : status.error();
}

struct Outcome {
    // What cli::mcp::run returned; the lines below it come without their line feeds.
    std::expected<void, std::string> status;
    std::vector<std::string> lines;
};

// Runs one connection: writes `input` and closes it, then reads every line the server writes.
Outcome converse(const std::shared_ptr<ScriptedService>& service, const std::string& input) {
    // `in` carries the client's lines to the server and `out` the answers back; in both, index 0
    // is the read end and index 1 the write end.
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    std::expected<void, std::string> status;
    // The thread writes `status` by reference, so it may be read only after server.join().
    std::thread server([&] {
        status = cli::mcp::run(ServerOptions{service, in[0], out[1]});
        // Gives the read loop below its end of input. With this write end left open, read would
        // block for good once the server had finished.
        close(out[1]);
    });
    // Writing needs its own thread because a pipe holds a limited amount. If one thread wrote all
    // the input before reading, a server blocked on a full output pipe would stop reading and both
    // sides would wait forever.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            // write may accept fewer bytes than offered, so `done` moves on by what was taken and
            // the loop sends the rest.
            ssize_t n = write(in[1], input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        // Ends the server's input, which lets run come to its end.
        close(in[1]);
    });
    std::string text;
    char buf[4096];
    // read returns 0 once the server's write end is closed and its output is drained; a negative
    // result ends the loop as well.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    // The read ends are closed after both joins. Closing in[0] earlier could turn a pending write
    // into SIGPIPE when the server gives up during the handshake.
    writer.join();
    server.join();
    close(in[0]);
    close(out[0]);
    Outcome o{status, {}};
    std::size_t start = 0;
    // Cuts at each line feed and leaves `start` just after the last one: "a\nb\n" gives "a" and
    // "b" with `start` at 4, the size of the text. A remainder without a line feed is not added.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        o.lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "output ends with a partial line";
    return o;
}

// A complete handshake in two lines. The request has id 0, so tests number theirs from 1; the
// notification gets no answer, which makes the server's description the single output line of the
// handshake.
const std::string kHello =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// One tools/call line. `arguments` is pasted in as raw JSON, so malformed or wrongly typed
// parameters can be sent too; the doubled braces are fmt's escape for literal ones.
std::string call(int id, std::string_view tool, std::string_view arguments) {
    return fmt::format(
               R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
               id, tool, arguments) +
           "\n";
}

// The answer of request `id` among the lines (answers may come in any order).
Tree answer_to(const Outcome& o, int id) {
    for (const std::string& line : o.lines) {
        Tree t = Tree::parse(line);
        // The parse error's null id does not equal a number, so that line is passed over here.
        if (t.contains("id") && t["id"] == id)
            return t;
    }
    // Marks the test as failed without stopping it; the caller goes on with an empty tree.
    ADD_FAILURE() << "no answer to request " << id;
    return Tree();
}

// The text of a successful tool call, checking on the way that the reply is a result, is not
// flagged as an error and has exactly one content item.
std::string tool_text(const Tree& reply) {
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    // EXPECT_TRUE does not leave the function, so an error reply has to be turned away here before
    // its result is indexed.
    if (!reply.contains("result"))
        return {};
    EXPECT_EQ(reply["result"]["isError"], false);
    EXPECT_EQ(reply["result"]["content"].size(), 1u);
    return reply["result"]["content"][0]["text"].get<std::string>();
}

TEST(McpHandshake, NegotiatesTheVersionAndDescribesTheServer) {
    // The two older versions are echoed back; a request for 2025-06-18 is answered with
    // 2025-03-26, and it is left to the client to accept that.
    for (auto [asked, answered] : std::vector<std::pair<std::string, std::string>>{
             {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-03-26"}}) {
        auto o = converse(std::make_shared<ScriptedService>(),
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                              asked +
                              R"("}})"
                              "\n");
        // The input ends before the initialized notification.
        EXPECT_EQ(error_of(o.status), "connection closed: initialize notification");
        // An ASSERT, because lines[0] is used next.
        ASSERT_EQ(o.lines.size(), 1u);
        Tree d = Tree::parse(o.lines[0]);
        EXPECT_EQ(d["result"]["protocolVersion"], answered);
        EXPECT_EQ(d["result"]["capabilities"].dump(), R"({"tools":{}})");
        EXPECT_TRUE(d["result"]["instructions"].get<std::string>().starts_with(
            "A tool for interacting with Vek Cloud APIs"));
        // Compares the raw line instead of the parsed tree, which pins the order of the fields on
        // the wire.
        EXPECT_TRUE(o.lines[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":)"));
    }
}

// Three ways to break the handshake: no input, another request in place of initialize, and a
// request in place of the initialized notification. In the last two, run's error quotes the
// offending message in full.
TEST(McpHandshake, Failures) {
    struct Case {
        std::string input, error;
    } cases[] = {
        {"", "connection closed: initialized request"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
         "\n",
         R"(expect initialized request, but received: {"jsonrpc":"2.0","id":1,"method":"ping"})"},
        {kHello.substr(0, kHello.find('\n') + 1) + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n",
         R"(expect initialized notification, but received: {"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
    };
    for (const Case& c : cases) {
        auto o = converse(std::make_shared<ScriptedService>(), c.input);
        EXPECT_EQ(error_of(o.status), c.error);
    }
}

TEST(McpInstructions, LayoutAsSent) {
    std::string text =
        Tree::parse(converse(std::make_shared<ScriptedService>(), kHello).lines[0])["result"]["instructions"];
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Unlike in converse, the piece after the last line feed is kept as well, so 191 lines mean
    // 190 line feeds.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    ASSERT_EQ(lines.size(), 191u);
    EXPECT_EQ(lines.back(), std::string(16, ' '));
    EXPECT_NE(lines[0][0], ' ');
    // Skips the first line, which has no indent, and the last, which was checked above to be
    // exactly 16 spaces. Lines between them are either empty or indented by at least 16.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].empty() || lines[i].starts_with(std::string(16, ' '))) << i << ": " << lines[i];
    EXPECT_NE(
        text.find("When writing tests, always validate the policy file syntax using the `validate_policy` "
                  "tool and\n"),
        std::string::npos);
}

TEST(McpServing, AnswersEveryRequestKindAndKeepsServing) {
    auto o = converse(std::make_shared<ScriptedService>(),
                      kHello + R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"x"}})"
                               "\n"
                               "not json\n"
                               R"({"jsonrpc":"2.0","method":"notifications/whatever"})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":4,"method":"tasks/list"})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":5,"method":"resources/templates/list"})"
                               "\n");
    // Once the handshake is done, the end of the input is a normal end, and neither the bad line
    // nor the unknown methods turn it into a failure.
    ASSERT_TRUE(o.status);
    EXPECT_EQ(answer_to(o, 1).dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(answer_to(o, 2).dump(), R"({"jsonrpc":"2.0","id":2,"result":{"prompts":[]}})");
    // An unsupported method gets JSON-RPC's "method not found" code, with the method's name as the
    // message.
    EXPECT_EQ(answer_to(o, 3).dump(),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"resources/read"}})");
    EXPECT_EQ(answer_to(o, 4).dump(),
              R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"tasks/list"}})");
    EXPECT_EQ(answer_to(o, 5).dump(), R"({"jsonrpc":"2.0","id":5,"result":{"resourceTemplates":[]}})");
    // The bad line has no id to answer to, so its error carries a null id and must be searched for
    // by its start; answer_to looks for numbers.
    bool parse_error = false;
    for (const std::string& line : o.lines)
        parse_error =
            parse_error || (line.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"));
    EXPECT_TRUE(parse_error);
    // The unknown notification adds no line: 1 + 5 + 1 = 7.
    EXPECT_EQ(o.lines.size(), 7u); // the description, five answers and the parse error
}

TEST(McpTools, ListsTenToolsWithTheirSchemas) {
    auto o = converse(std::make_shared<ScriptedService>(),
                      kHello + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                               "\n");
    Tree tools = answer_to(o, 1)["result"]["tools"];
    ASSERT_EQ(tools.size(), 10u);
    std::map<std::string, Tree> by_name;
    for (const Tree& t : tools) {
        EXPECT_FALSE(t.contains("annotations"));
        // Indexed by name, so the test does not depend on the order in which the tools are listed.
        by_name[t["name"]] = t;
    }
    // Description line counts as assistants read them.
    std::map<std::string, std::size_t> line_counts = {
        {"get_policy", 2},      {"get_facts", 19}, {"authorize", 2},   {"query", 14},     {"test_policy", 5},
        {"validate_policy", 4}, {"add_fact", 5},   {"delete_fact", 4}, {"clear_data", 3}, {"set_policy", 2}};
    for (const auto& [name, count] : line_counts) {
        // Stops here if the name is missing, since operator[] on the map would quietly insert an
        // empty entry.
        ASSERT_TRUE(by_name.contains(name)) << name;
        std::string d = by_name[name]["description"];
        // Lines are line feeds plus one, which holds because the description does not end with a
        // line feed: a count of 2 means one line feed.
        EXPECT_EQ(static_cast<std::size_t>(std::count(d.begin(), d.end(), '\n')) + 1, count) << name;
        EXPECT_FALSE(d.ends_with('\n'));
    }
    // A tool without parameters leaves out `properties` and `required` entirely instead of sending
    // them empty.
    Tree empty = by_name["get_policy"]["inputSchema"];
    EXPECT_EQ(empty["type"], "object");
    EXPECT_FALSE(empty.contains("properties"));
    EXPECT_FALSE(empty.contains("required"));

    // Both parameters of get_facts may be omitted, hence no `required`. It has one shared
    // definition, while the tools that take a whole fact have two.
    Tree facts = by_name["get_facts"]["inputSchema"];
    EXPECT_FALSE(facts.contains("required"));
    EXPECT_EQ(facts["definitions"].size(), 1u);
    EXPECT_EQ(
        facts["properties"]["predicate"].dump(),
        R"({"description":"A string representing the predicate of the fact. Omit this field to get facts )"
        R"(for all predicates.","default":null,"type":"string","nullable":true})");
    EXPECT_EQ(facts["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(facts["title"], "GetFactsParams");

    Tree authorize = by_name["authorize"]["inputSchema"];
    // The names are sorted. context_facts is missing from them because it has a default, the empty
    // list.
    EXPECT_EQ(authorize["required"].dump(),
              R"(["action","actor_id","actor_type","resource_id","resource_type"])");
    EXPECT_EQ(authorize["properties"]["context_facts"].dump(),
              R"({"default":[],"type":"array","items":{"$ref":"#/definitions/Fact"}})");
    for (std::string name : {"query", "add_fact", "delete_fact", "authorize"})
        EXPECT_EQ(by_name[name]["inputSchema"]["definitions"].size(), 2u) << name;
    for (std::string name : {"test_policy", "validate_policy", "set_policy"})
        EXPECT_FALSE(by_name[name]["inputSchema"].contains("definitions")) << name;
    std::string add = by_name["add_fact"]["inputSchema"]["properties"]["fact"]["description"];
    std::string del = by_name["delete_fact"]["inputSchema"]["properties"]["fact"]["description"];
    std::string qry = by_name["query"]["inputSchema"]["properties"]["fact"]["description"];
    // These count line feeds, not lines: 9 line feeds make a description of ten lines.
    EXPECT_EQ(std::count(qry.begin(), qry.end(), '\n'), 9);
    EXPECT_EQ(std::count(add.begin(), add.end(), '\n'), 8);
    EXPECT_EQ(std::count(del.begin(), del.end(), '\n'), 7);
    EXPECT_NE(qry.find("\n\n    Example: "), std::string::npos);
    EXPECT_EQ(by_name["set_policy"]["inputSchema"]["properties"]["fail_fast"]["nullable"], true);
}

// Bad parameters and an unknown tool share the code -32602 and differ in the message. Tool names
// are case-sensitive, as Get_policy shows. With just `action` given, the first missing field
// reported is actor_type, although the schema's sorted list puts actor_id first.
TEST(McpTools, DecodeErrors) {
    struct Case {
        std::string tool, arguments, message;
    } cases[] = {
        {"validate_policy", "{}", "failed to deserialize parameters: missing field `files`"},
        {"authorize", R"({"action":"read"})", "failed to deserialize parameters: missing field `actor_type`"},
        {"test_policy", R"({"files":[],"fail_fast":null})",
         "failed to deserialize parameters: invalid type: null, expected a boolean"},
        {"validate_policy", R"({"files":[1]})",
         "failed to deserialize parameters: invalid type: integer `1`, expected a string"},
        {"add_fact", R"({"fact":"{\"predicate\":\"p\"}"})",
         "failed to deserialize parameters: invalid type: string \"{\\\"predicate\\\":\\\"p\\\"}\", expected "
         "struct Fact"},
        {"Get_policy", "{}", "tool not found"},
    };
    std::string input = kHello;
    // Ids start at 1 because the handshake has used 0; the loop below finds each answer by the
    // same i + 1.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        input += call(static_cast<int>(i + 1), cases[i].tool, cases[i].arguments);
    auto o = converse(std::make_shared<ScriptedService>(), input);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Tree reply = answer_to(o, static_cast<int>(i + 1));
        EXPECT_EQ(reply["error"]["code"], -32602) << cases[i].tool;
        EXPECT_EQ(reply["error"]["message"], cases[i].message) << cases[i].tool;
        EXPECT_FALSE(reply["error"].contains("data"));
    }
}

TEST(McpTools, ServiceToolsSendAndAnswer) {
    auto service = std::make_shared<ScriptedService>();
    // Covers the ways an argument is shown: an entity with its id in quotes, a quoted string, a
    // bare integer and boolean, and a missing id as "_". The second fact has no arguments.
    service->facts = {api::facts::Fact{"has_role",
                                       {api::Value{"User", "alice"}, api::Value{"String", "admin"},
                                        api::Value{"Integer", "3"}, api::Value{"Boolean", "false"},
                                        api::Value{"Document", std::nullopt}}},
                      api::facts::Fact{"has_role", {}}};
    service->stored = api::Policy{"p.zarn", "actor User {}"};
    std::string input = kHello;
    input += call(1, "query", R"({"fact":{"predicate":"has_role","args":[{"type":"User","id":"alice"}]}})");
    // The unknown field `extra` is ignored, as are the needless parameters of get_policy below.
    input += call(
        2, "authorize",
        R"({"actor_type":"User","actor_id":"a","action":"read","resource_type":"Doc","resource_id":"d","extra":1})");
    input += call(3, "get_policy", R"({"anything":[1,2]})");
    input += call(4, "add_fact", R"({"fact":{"predicate":"f","args":[]}})");
    // An empty file list is refused with -32602, and no post_policy reaches the service.
    input += call(5, "set_policy", R"({"files":[]})");
    input += call(6, "get_facts", "{}");
    input += call(7, "validate_policy", R"({"files":["/nonexistent/policy.zarn"]})");
    auto o = converse(service, input);
    // One fact per line, with a line feed between them and none at the end. A fact without
    // arguments still keeps the comma and space after its predicate.
    EXPECT_EQ(tool_text(answer_to(o, 1)),
              "(\"has_role\", User{\"alice\"}, \"admin\", 3, false, Document{\"_\"})\n(\"has_role\", )");
    EXPECT_EQ(tool_text(answer_to(o, 2)), "true");
    EXPECT_EQ(tool_text(answer_to(o, 3)), "actor User {}");
    EXPECT_EQ(tool_text(answer_to(o, 4)), "Fact added successfully");
    EXPECT_EQ(answer_to(o, 5)["error"]["code"], -32602);
    // The raw string needs a delimiter of its own because the message contains a closing
    // parenthesis followed by a quote, which would end a plain one.
    EXPECT_EQ(
        answer_to(o, 7).dump(),
        R"j({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"unable to read policy file: /nonexistent/policy.zarn error: No such file or directory (os error 2)"}})j");
    std::sort(service->calls.begin(), service->calls.end());
    // Five of the seven requests reach the service: set_policy fails on its parameters and
    // validate_policy on reading its file.
    EXPECT_EQ(service->calls,
              (std::vector<std::string>{"authorize User:a read Doc:d 0", "get_facts - 0", "get_policy",
                                        "post_fact f()", "post_query has_role 1 0"}));
}

TEST(McpTools, HostedServiceRefusalsSendNothing) {
    auto service = std::make_shared<ScriptedService>();
    service->hosted = true;
    std::string input = kHello;
    input += call(1, "add_fact", R"({"fact":{"predicate":"f","args":[]}})");
    input += call(2, "clear_data", "{}");
    // A null id makes the argument a wildcard. As it is the sole argument, the query is refused;
    // the next request differs just in having an id and goes through.
    input += call(3, "get_facts", R"({"args":[{"type":"User","id":null}]})");
    input += call(4, "get_facts", R"({"args":[{"type":"User","id":"alice"}]})");
    auto o = converse(service, input);
    EXPECT_EQ(
        answer_to(o, 1)["error"].dump(),
        R"({"code":-32600,"message":"This tool is only available for dev servers. Please set the `VEK_URL` environment variable to a local server."})");
    EXPECT_EQ(answer_to(o, 2)["error"]["code"], -32600);
    EXPECT_EQ(
        answer_to(o, 3)["error"].dump(),
        R"({"code":-32600,"message":"At least one argument must not be wildcard if not querying a local dev server.","data":"At least one arg must be fully bound (type and id not null) if the target server is not a local dev server."})");
    // No facts were scripted, so a successful query without matches answers with an empty text.
    EXPECT_EQ(tool_text(answer_to(o, 4)), "");
    EXPECT_EQ(service->calls, (std::vector<std::string>{"get_facts - 1"}));
}

TEST(McpTools, ServiceFailuresAnswerTheRequestOnly) {
    auto service = std::make_shared<ScriptedService>();
    // The line feed inside the message checks that it is escaped in the answer, which must stay on
    // one line.
    service->failure = "Error from Vek Service (Request ID: r1):\nnope";
    service->stored = std::nullopt;
    auto o = converse(
        service,
        kHello +
            call(1, "authorize",
                 R"({"actor_type":"U","actor_id":"a","action":"r","resource_type":"D","resource_id":"d"})") +
            call(2, "clear_data", "{}") +
            R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
            "\n");
    EXPECT_EQ(answer_to(o, 1)["error"].dump(),
              R"({"code":-32603,"message":"Error from Vek Service (Request ID: r1):\nnope"})");
    EXPECT_EQ(answer_to(o, 2)["error"]["code"], -32603);
    // The ping succeeds on the same connection after two failed calls, so a service failure does
    // not end the run.
    EXPECT_EQ(answer_to(o, 3)["result"].dump(), "{}");
}

TEST(McpTools, ValidatePolicyTexts) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char dir[] = "/tmp/mcp-validate-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string good = std::string(dir) + "/good.zarn", bad = std::string(dir) + "/bad.zarn";
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the server reads it.
    std::ofstream(good) << "actor User {}\nresource Repo {\n  permissions = [\"read\"];\n}\n";
    std::ofstream(bad) << "actor User {\n";
    auto o = converse(std::make_shared<ScriptedService>(),
                      kHello + call(1, "validate_policy", R"({"files":[")" + good + R"("]})") +
                          call(2, "validate_policy", R"({"files":[")" + bad + R"("]})"));
    EXPECT_TRUE(tool_text(answer_to(o, 1)).starts_with("Validation passed"));
    // tool_text also checks that isError is false: a policy that does not parse is an ordinary
    // result of this tool, not a failed request.
    EXPECT_TRUE(tool_text(answer_to(o, 2)).starts_with("Validation failed: [PolicyParseError("));
    std::filesystem::remove_all(dir);
}

TEST(McpServing, SlowRequestsDoNotHoldBackOthers) {
    auto service = std::make_shared<ScriptedService>();
    // Long enough for the ping to be answered during the sleep. The input also ends in that time,
    // so the run has to wait for the pending call before it returns.
    service->authorize_delay = std::chrono::milliseconds(300);
    auto o = converse(
        service,
        kHello +
            call(1, "authorize",
                 R"({"actor_type":"U","actor_id":"a","action":"r","resource_type":"D","resource_id":"d"})") +
            R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
            "\n");
    // The description, the ping and the authorize answer; the positions matter here, so the lines
    // are indexed directly instead of through answer_to.
    ASSERT_EQ(o.lines.size(), 3u);
    // The ping overtakes the slow call; both are answered before the server ends.
    EXPECT_EQ(Tree::parse(o.lines[1])["id"], 2);
    EXPECT_EQ(Tree::parse(o.lines[2])["id"], 1);
}

} // namespace

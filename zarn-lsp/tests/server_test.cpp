// What transcripts cannot hold: megabyte documents and input split at every byte.
#include <gtest/gtest.h>

#include "zarn_lsp/framing.hpp"
#include "zarn_lsp/server.hpp"

namespace {

class Recorder final : public zarn_lsp::LspSender {
public:
    // Keeps the message as JSON text with no Content-Length header, in sending order, so tests can
    // index frames by position and search them for substrings.
    void send(zarn_lsp::LspMessage message) override { frames.push_back(zarn_lsp::to_json(message)); }
    std::vector<std::string> frames;
};

// Returns the notification already framed, so results can be joined with other frames into one
// input stream.
std::string open(const std::string& uri, const std::string& text) {
    zarn_lsp::Json m = {{"jsonrpc", "2.0"},
                        {"method", "textDocument/didOpen"},
                        {"params", {{"textDocument", {{"uri", uri}, {"text", text}}}}}};
    return zarn_lsp::framing::frame(m.dump());
}

// The policy is judged across the open documents together: b.zarn alone is 1,000,003 bytes (2 +
// 1,000,000 + 1), yet the tiny a.zarn must carry the same error once it is open.
TEST(LanguageServer, OversizedPolicyIsReportedInEveryDocument) {
    Recorder out;
    zarn_lsp::framing::StringSource in(open("file:///b.zarn", "# " + std::string(1'000'000, 'x') + "\n") +
                                       open("file:///a.zarn", "actor User {}\n"));
    zarn_lsp::run_language_server(in, out, "u");
    // One frame follows the first open and two follow the second, which publishes for both
    // documents. The assertion is fatal because the lines below index frames 0 to 2.
    ASSERT_EQ(out.frames.size(), 3u);
    const std::string diagnostic =
        R"("diagnostics":[{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"severity":1,)"
        R"("code":"PolicyTooLarge","source":"Zarn Language Server","message":"Policy failed validation because )"
        R"(it is larger than 1MB."}])";
    EXPECT_NE(out.frames[0].find(diagnostic), std::string::npos) << out.frames[0];
    // Including the URI in the searched text ties the diagnostic to its document. It also pins the
    // order: a.zarn comes before b.zarn although b.zarn was opened first.
    EXPECT_NE(out.frames[1].find("file:///a.zarn\"," + diagnostic), std::string::npos) << out.frames[1];
    EXPECT_NE(out.frames[2].find("file:///b.zarn\"," + diagnostic), std::string::npos) << out.frames[2];
}

TEST(LanguageServer, InputSplitAtEveryByte) {
    // Valid frames surround a header whose length is not a number and a body with no header of its
    // own, so recovery from bad framing must also not depend on where reads end.
    const std::string input = zarn_lsp::framing::frame(R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})") +
                              "Content-Length: abc\r\n\r\n" +
                              R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})" +
                              zarn_lsp::framing::frame(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})") +
                              open("file:///a.zarn", "x");
    Recorder whole;
    zarn_lsp::framing::StringSource all(input);
    zarn_lsp::run_language_server(all, whole, "u");
    Recorder pieces;
    // The same bytes, handed over one per read.
    zarn_lsp::framing::StringSource bytes(input, 1);
    zarn_lsp::run_language_server(bytes, pieces, "u");
    EXPECT_EQ(pieces.frames, whole.frames);
    // Pins the count as well, since two runs that both sent nothing would compare equal.
    EXPECT_EQ(whole.frames.size(), 4u);
}

TEST(LanguageServer, ReadErrorEndsTheLoop) {
    struct Failing final : zarn_lsp::framing::ByteSource {
        // A negative result means failure, unlike 0, which marks the end of input.
        long read(char*, std::size_t) override { return -1; }
    } failing;
    Recorder out;
    EXPECT_EQ(zarn_lsp::run_language_server(failing, out, "u"), zarn_lsp::LoopEnd::ReadError);
    // Here the reads succeed, but the byte 0xFF, which can't occur in UTF-8, sits in the header
    // and must end the loop the same way.
    zarn_lsp::framing::StringSource not_utf8("Content-Length: 2\xff\r\n\r\n{}");
    EXPECT_EQ(zarn_lsp::run_language_server(not_utf8, out, "u"), zarn_lsp::LoopEnd::ReadError);
    // The recorder is shared by both runs, so this covers each of them.
    EXPECT_TRUE(out.frames.empty());
}

} // namespace

#include "protocol.hpp"

namespace {

// The data a test diagnostic carries back from the editor is a record only in its own shapes.
TEST(TestSuggestionsData, ReadsOnlyItsOwnShapes) {
    struct Case {
        const char* json;
        bool record;
    };
    // An object may order its members freely and carry unknown ones, but needs all three with the
    // right types. An array is read by position and must have exactly three elements. Suggestions
    // are checked in depth: an empty inner list passes, an incomplete "add" does not.
    const Case cases[] = {
        {R"({"uri":"file:///a","test_name":"t","suggestions":[]})", true},
        {R"({"suggestions":[[]],"test_name":"t","uri":"file:///a","other":1})", true},
        {R"(["file:///a","t",[]])", true},
        {R"(["file:///a","t"])", false},
        {R"(["file:///a","t",[],1])", false},
        {R"({"uri":"file:///a","test_name":"t"})", false},
        {R"({"uri":"file:///a","test_name":1,"suggestions":[]})", false},
        {R"({"title":"Accept diff","kind":"quickfix"})", false},
        {R"({"uri":"file:///a","test_name":"t","suggestions":[[{"add":{}}]]})", false},
    };
    for (const auto& c : cases) {
        // Repeated members are seen by the text reader only: the editor's data arrives as text.
        auto parsed = api::json::from_text<zarn_lsp::protocol::TestSuggestions>(c.json);
        EXPECT_EQ(parsed.has_value(), c.record) << c.json;
    }
    // A repeated "uri" rejects the whole record instead of letting one of the two values win.
    EXPECT_FALSE((api::json::from_text<zarn_lsp::protocol::TestSuggestions>(
        R"({"uri":"file:///a","uri":"file:///b","test_name":"t","suggestions":[]})")));
}

} // namespace

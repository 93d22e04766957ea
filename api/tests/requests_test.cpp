/*
 * Checks the request bodies and the loading of policy files. Bodies are built as values, compared
 * with exact compact, pretty and debug text, and read back to prove that nothing is lost. The file
 * tests use a fixture that gives each test a directory of its own, write small files there and
 * pass their paths to Policy::from_files. That call keeps a single file as it is, joins several
 * under headings, reports the first file it cannot read, and can be given a limit on how much it
 * reads.
 */
#include "api/requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace json = api::json;
using api::Policy;

TEST(RequestJson, QuestionBodies) {
    api::AuthorizeQuery authorize{"User", "1", "read", "Repo", "2", {}, false, false};
    EXPECT_EQ(
        json::to_compact(authorize),
        R"({"actor_type":"User","actor_id":"1","action":"read","resource_type":"Repo","resource_id":"2",)"
        R"("context_facts":[],"explain":false,"include_all_facts":false})");

    // The fact is parsed from its short text form: "f User:1" is the predicate f with one argument
    // of type User and id 1.
    api::ListQuery list{"User", "1", "read", "Repo", {api::facts::Fact::from_str("f User:1").value()},
                        {},     {}};
    EXPECT_EQ(json::to_compact(list),
              R"({"actor_type":"User","actor_id":"1","action":"read","resource_type":"Repo","context_facts":)"
              R"([{"predicate":"f","args":[{"type":"User","id":"1"}]}],"page_size":null,"page_token":null})");
    // Zero is a set value and must be written as 0. Testing the number instead of the optional
    // would turn it into null.
    list.page_size = 0;
    list.page_token = "t";
    EXPECT_NE(json::to_compact(list).find(R"("page_size":0,"page_token":"t")"), std::string::npos);

    api::LocalListQuery local{list, "id", "facts: {}\n"};
    auto tree = json::to_tree(local);
    // The list query stays nested under "query" with its seven members; it is not merged into the
    // outer object.
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree.begin().key(), "query");
    EXPECT_EQ(tree["query"].size(), 7u);
    // Equal text means the tree keeps members in the order they were written, which a tree sorted
    // by key would not.
    EXPECT_EQ(json::dump(tree), json::to_compact(local));

    // A value may have a type and no id, and the missing id is written as null.
    api::AuthorizeResourcesQuery resources{"User", "1", "read", {api::Value{"Repo", std::nullopt}}, {}};
    EXPECT_EQ(
        json::to_compact(resources),
        R"({"actor_type":"User","actor_id":"1","action":"read","resources":[{"type":"Repo","id":null}],)"
        R"("context_facts":[]})");

    api::LocalAuthQuery local_auth{authorize, "x"};
    api::LocalActionsQuery local_actions{api::ActionsQuery{"User", "1", "Repo", "2", {}}, "y"};
    // Both layouts carry the same values, and every body reads back.
    EXPECT_EQ(json::parse_tree(json::to_pretty(local_auth)).value(),
              json::parse_tree(json::to_compact(local_auth)).value());
    EXPECT_EQ(json::from_text<api::LocalAuthQuery>(json::to_pretty(local_auth)).value(), local_auth);
    EXPECT_EQ(json::from_text<api::LocalActionsQuery>(json::to_compact(local_actions)).value(),
              local_actions);
    EXPECT_EQ(json::from_text<api::LocalListQuery>(json::to_pretty(local)).value(), local);
    // Lists that are empty stay on one line here too, and the text ends without a newline.
    EXPECT_EQ(json::to_pretty(api::ActionsQuery{"User", "1", "Repo", "2", {}}),
              "{\n  \"actor_type\": \"User\",\n  \"actor_id\": \"1\",\n  \"resource_type\": \"Repo\",\n"
              "  \"resource_id\": \"2\",\n  \"context_facts\": []\n}");
}

TEST(RequestDebug, MultiLineRendering) {
    // The underscore stands for an argument with neither type nor id, so both print as None. The
    // quote in the actor id checks that strings are escaped.
    api::ListQuery list{"User", "1\"", "read", "Repo", {api::facts::Fact::from_str("f _ User:1").value()},
                        10,     {}};
    // Set optional values are spread over three lines as Some( ... ), with four spaces a level and
    // a comma after each last member or element.
    EXPECT_EQ(json::debug_string(list), R"(ListQuery {
    actor_type: "User",
    actor_id: "1\"",
    action: "read",
    resource_type: "Repo",
    context_facts: [
        Fact {
            predicate: "f",
            args: [
                Value {
                    type: None,
                    id: None,
                },
                Value {
                    type: Some(
                        "User",
                    ),
                    id: Some(
                        "1",
                    ),
                },
            ],
        },
    ],
    page_size: Some(
        10,
    ),
    page_token: None,
})");
    // The first 45 characters are just the two opening lines: 16 + 1 for the first, 4 + 7 + 16 + 1
    // for the second. They show that a nested query prints under its own type name.
    EXPECT_EQ(json::debug_string(api::LocalAuthQuery{{"U", "1", "a", "R", "2", {}, false, false}, "db"})
                  .substr(0, 45),
              "LocalAuthQuery {\n    query: AuthorizeQuery {\n");
}

TEST(RequestJson, PolicyBody) {
    EXPECT_EQ(json::to_compact(Policy{std::nullopt, "a\t\"b\" \xC3\xA9"}),
              "{\"filename\":null,\"src\":\"a\\t\\\"b\\\" \xC3\xA9\"}");
    EXPECT_EQ(json::to_compact(Policy{"p.zarn", ""}), R"({"filename":"p.zarn","src":""})");
}

class PolicyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name is part of the directory name, so tests of this fixture do not see each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("api-policy-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Runs after a failed ASSERT as well, so the directory goes away even when a test stops early.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        auto p = dir_ / name;
        // Binary mode keeps \r\n and odd bytes exactly as given. The stream is a temporary that
        // closes at the end of this statement, so the file is complete before its path is
        // returned.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::filesystem::path dir_;
};

TEST_F(PolicyFiles, OneFileKeepsItsPathAndText) {
    auto path = write("policy.txt", "actor User {}\r\n");
    // Leads to the same file by going up and back down. The policy must keep this spelling, not a
    // tidied path.
    auto odd = (dir_ / ".." / dir_.filename() / "policy.txt").string();
    auto p = Policy::from_files({odd});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->filename, odd);
    EXPECT_EQ(p->src, "actor User {}\r\n");
}

TEST_F(PolicyFiles, SeveralFilesAreCombined) {
    auto a = write("a.zarn", "A\n");
    auto b = write("b.zarn", "B");
    auto p = Policy::from_files({a, b});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->filename, "combined.zarn");
    // Each file gets a heading with its path and a blank line, and files are joined by two
    // newlines. The first text already ends in one, so three newlines stand before the second
    // heading.
    EXPECT_EQ(p->src, "### " + a + "\n\nA\n\n\n### " + b + "\n\nB");
    // No files is not an error: the policy gets the combined name and an empty text.
    auto none = Policy::from_files({});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->filename, "combined.zarn");
    EXPECT_EQ(none->src, "");
}

TEST_F(PolicyFiles, ReadErrors) {
    auto a = write("a.zarn", "A");
    auto missing = (dir_ / "missing.zarn").string();
    // Two of the three files are missing, and the error must name the first of them.
    auto r = Policy::from_files({a, missing, (dir_ / "also-missing.zarn").string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, missing);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
    // The bytes 0xff and 0xfe never occur in UTF-8, so the file can be read but its text is
    // refused.
    auto bad = write("bad.zarn", "ok \xff\xfe");
    auto b = Policy::from_files({bad});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().to_string(), "stream did not contain valid UTF-8");
    // A directory exists but cannot be read as a file, and this too must come back as an error.
    EXPECT_FALSE(Policy::from_files({dir_.string()}));
}

// At most one byte past the limit is read, over all the files together; what is cut is not checked as
// UTF-8, since the size check turns it away anyway.
TEST_F(PolicyFiles, ReadingStopsPastTheLimit) {
    auto a = write("a.zarn", std::string(6, 'a'));
    auto b = write("b.zarn", std::string(6, 'b'));
    auto cut = write("cut.zarn", "1234\xc3\xa9");
    struct Case {
        std::vector<std::string> paths;
        std::size_t limit;
        std::string src;
    };
    // One byte past the limit is enough to show that a text is too long: limit 5 gives six bytes,
    // limit 3 gives four. Cutting after five bytes splits the last character of "1234\xc3\xa9",
    // which is not an error here. /dev/zero has no end, so that case finishes only because the
    // read is bounded. With two files and limit 8, the first uses 6, leaving 2, and one more makes
    // "bbb"; the headings do not count.
    const std::vector<Case> cases = {
        {{a}, 6, "aaaaaa"},
        {{a}, 5, "aaaaaa"},
        {{a}, 3, "aaaa"},
        {{cut}, 4, "1234\xc3"},
        {{"/dev/zero"}, 10, std::string(11, '\0')},
        {{a, b}, 8, "### " + a + "\n\naaaaaa\n\n### " + b + "\n\nbbb"},
        // A file after the limit is still opened, and one byte of it read.
        {{a, b}, 3, "### " + a + "\n\naaaa\n\n### " + b + "\n\nb"},
    };
    for (const auto& c : cases) {
        auto p = Policy::from_files(c.paths, c.limit);
        ASSERT_TRUE(p) << c.paths.front() << " " << c.limit;
        EXPECT_EQ(p->src, c.src) << c.paths.front() << " " << c.limit;
    }
    // The first file already passes the limit, yet the missing second one is still reported.
    auto missing = Policy::from_files({a, (dir_ / "missing.zarn").string()}, 3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

} // namespace

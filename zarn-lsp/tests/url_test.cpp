#include <gtest/gtest.h>

#include "url.hpp"

namespace {

TEST(DocumentUrl, ParsesAndNormalises) {
    struct Case {
        const char* input;
        const char* want; // nullptr: not an absolute URL
    };
    const Case cases[] = {
        // Names without a scheme are not URLs.
        {"combined.zarn", nullptr},
        {"default_allow.zarn", nullptr},
        {"/home/a/policy.zarn", nullptr},
        {"", nullptr},
        {"1abc:x", nullptr},
        // file URLs: empty host, localhost dropped, dot segments, backslashes, percent-encoding.
        {"file:///home/a/policy.zarn", "file:///home/a/policy.zarn"},
        {"FILE:///x", "file:///x"},
        {"file://localhost/x/y.zarn", "file:///x/y.zarn"},
        {"file://Server/share/a", "file://server/share/a"},
        {"file:/x", "file:///x"},
        {"file:///a/./b/../c.zarn", "file:///a/c.zarn"},
        {"file:///a/%2e%2E/b", "file:///b"},
        {"file:///a/..", "file:///"},
        {"file:///a\\b", "file:///a/b"},
        {"file:///my policy.zarn", "file:///my%20policy.zarn"},
        {"file:///caf\xc3\xa9.zarn", "file:///caf%C3%A9.zarn"},
        {"file:///a%20b", "file:///a%20b"},
        {"file:///a{b}^`", "file:///a%7Bb%7D%5E%60"},
        // Other special schemes: lower-case host, default port dropped, root path added.
        {"HTTP://Example.COM:80", "http://example.com/"},
        {"https://example.com:8443/a?b c#d e", "https://example.com:8443/a?b%20c#d%20e"},
        {"https://u:p@h/", "https://u:p@h/"},
        {"http:example.com/x", "http://example.com/x"},
        {"https://", nullptr},
        {"https://exa mple.com/", nullptr},
        {"http://h:99999/", nullptr},
        {"http://h:x/", nullptr},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"https://h/?a'b", "https://h/?a%27b"},
        // Opaque paths keep their text; only controls and non-ASCII are encoded.
        {"untitled:x", "untitled:x"},
        {"untitled:Untitled-1", "untitled:Untitled-1"},
        {"Untitled:a b", "untitled:a b"},
        {"mailto:a@b", "mailto:a@b"},
        // Other schemes with an authority or a path.
        {"vscode-vfs://GitHub/a/./b", "vscode-vfs://GitHub/a/b"},
        {"x:/a/../b", "x:/b"},
        {"x://h?q'", "x://h?q'"},
        // Surrounding blanks go, tabs and line breaks inside go.
        {"  file:///a\t/b\n ", "file:///a/b"},
    };
    for (const auto& c : cases) {
        auto got = zarn_lsp::url::parse(c.input);
        if (c.want == nullptr)
            EXPECT_FALSE(got.has_value()) << c.input << " -> " << got.value_or("");
        else
            EXPECT_EQ(got.value_or("(none)"), c.want) << c.input;
    }
}

TEST(DocumentUrl, NormalFormIsStable) {
    for (const char* input : {"file:///a/b%20c.zarn", "untitled:x", "https://h/a?b#c", "x:/a"}) {
        auto once = zarn_lsp::url::parse(input);
        ASSERT_TRUE(once);
        EXPECT_EQ(zarn_lsp::url::parse(*once), once);
    }
}

} // namespace

// Engine values: copies, moves and assignments between every kind keep the value and share its payload;
// variables order by text, then by creation.

#include <gtest/gtest.h>

#include <compare>
#include <string>
#include <utility>
#include <vector>

#include "zarn_core/qe/val.hpp"

namespace {

using zarn_core::qe::Nom;
using zarn_core::qe::Sym;
using zarn_core::qe::Val;
using zarn_core::qe::ValKind;

// One value of every kind, each with its own payload.
std::vector<Val> one_of_each() {
    return {Val::num(5),
            Val::boolean(true),
            Val::str("text"),
            Val::var(Nom("x")),
            Val::bind_param(Sym("User"), "user"),
            Val::current_unix_time(),
            Val::literal(Sym("User"), "alice")};
}

TEST(QeVal, CopiesAndMovesKeepTheValueAndShareThePayload) {
    for (const Val& v : one_of_each()) {
        SCOPED_TRACE(zarn_core::qe::val::debug(v));
        Val copy = v;
        EXPECT_EQ(copy.kind(), v.kind());
        EXPECT_EQ(copy, v);
        // Texts are shared by reference count, not copied.
        if (v.kind() == ValKind::Str) {
            EXPECT_EQ(copy.as_str(), v.as_str());
        }
        if (v.kind() == ValKind::Literal) {
            EXPECT_EQ(copy.as_literal(), v.as_literal());
        }
        Val moved = std::move(copy);
        EXPECT_EQ(moved, v);
    }
}

TEST(QeVal, AssignmentBetweenAnyTwoKinds) {
    const std::vector<Val> values = one_of_each();
    for (const Val& from : values) {
        for (const Val& to : values) {
            SCOPED_TRACE(zarn_core::qe::val::debug(to) + " = " + zarn_core::qe::val::debug(from));
            Val target = to;
            target = from;
            EXPECT_EQ(target, from);
            Val moved_into = to;
            Val source = from;
            moved_into = std::move(source);
            EXPECT_EQ(moved_into, from);
        }
    }
}

TEST(QeVal, SelfAssignmentAndCopiesThatOutliveTheirSource) {
    for (Val v : one_of_each()) {
        const Val before = v;
        Val& same = v;
        v = same;
        EXPECT_EQ(v, before);
        v = std::move(same);
        EXPECT_EQ(v, before);
    }
    Val kept = Val::num(0);
    {
        const Val text = Val::str("short-lived");
        const Val id = Val::literal(Sym("Repository"), "r1");
        kept = text;
        Val other = id;
        kept = other;
    }
    ASSERT_NE(kept.as_literal(), nullptr);
    EXPECT_EQ(kept.as_literal()->id, "r1");
    EXPECT_EQ(kept.as_literal()->tag, Sym("Repository"));
}

// Texts that differ in their first eight bytes, only past them, or only by a trailing NUL byte (the
// eight-byte prefix pads short texts with zeros); the first made is the smaller when texts are equal.
TEST(QeVal, VariablesOrderByTextThenCreation) {
    const std::vector<std::pair<std::string, std::string>> ordered = {
        {"a", "b"},
        {"", "a"},
        {"resource", "resource_x"},
        {"resource_a", "resource_b"},
        {"principal_long_a", "principal_long_b"},
        {"ab", std::string("ab\0", 3)},
        {std::string("ab\0", 3), "ab\x01"},
        {"same_text_long", "same_text_long"},
        {"x", "x"},
    };
    for (const auto& [lo, hi] : ordered) {
        // Different texts are made larger first, so creation order alone would give the wrong answer.
        const bool same = lo == hi;
        const Nom first(same ? lo : hi);
        const Nom second(same ? hi : lo);
        const Nom& a = same ? first : second;
        const Nom& b = same ? second : first;
        EXPECT_TRUE(a < b) << lo << " / " << hi;
        EXPECT_TRUE(b > a) << lo << " / " << hi;
        EXPECT_FALSE(a == b) << lo << " / " << hi;
        EXPECT_EQ(a <=> a, std::strong_ordering::equal) << lo;
    }
    // A renamed variable shares its text and comes after the one it was renamed from.
    const Nom first("shared_text_beyond_eight");
    const Nom renamed = Nom::from_display(first);
    EXPECT_TRUE(first < renamed);
    EXPECT_TRUE(Nom::from_display(renamed) > renamed);
    EXPECT_EQ(renamed <=> Nom(renamed), std::strong_ordering::equal);
}

} // namespace

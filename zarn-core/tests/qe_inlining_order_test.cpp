// Without a results limit, memoised entries are inlined caller by caller instead of one entry at a time
// into the whole result; both ways must leave the same states in the same order and the same table.

#include <gtest/gtest.h>

#include "qe_tabling_support.hpp"

namespace {

using namespace qe_tabling;

// A limit no query here comes near: it only selects the entry-at-a-time inlining.
constexpr std::size_t kUnreachedLimit = 1'000'000;

std::string inlined(const KnowledgeBase& kb, std::string_view text, std::optional<std::size_t> limit) {
    auto r = query::run_query(term(text), kb, limit, std::nullopt);
    return r ? query::display(*r) : "error: " + r.error().to_string();
}

TEST(InliningOrder, CallerByCallerMatchesEntryAtATime) {
    // Chains of memoised rules called several times from one body, from several callers, under `not`
    // (also nested), next to a recursive table that stays, and a rule kept by @noinline.
    auto kb = load("d(x) if x = 2 or x = 3 or f(x);\n"
                   "b(x) if x = 1 or d(x);\n"
                   "c(x) if d(x) and x > 1;\n"
                   "a(x) if b(x) or c(x);\n"
                   "pair(x, y) if d(x) and b(y) and d(y);\n"
                   "neg(x) if a(x) and not (b(x) and not c(x));\n"
                   "path(x, y) if e(x, y) or (e(x, z) and d(z) and path(z, y));\n"
                   "@noinline kept(x) if a(x);\n"
                   "top(x, y) if kept(x) or pair(x, y) or path(x, y) or neg(y);\n",
                   Facts::None, false, {"e", "f"});
    for (std::string_view q : {"a(x)", "pair(x, y)", "neg(x)", "path(x, y)", "top(x, y)",
                               "a(x) and pair(x, y) and not neg(y)", "a(1) and c(y)", "d(4)"}) {
        SCOPED_TRACE(q);
        const std::string fast = inlined(*kb, q, std::nullopt);
        EXPECT_EQ(fast.rfind("error", 0), std::string::npos) << fast;
        EXPECT_EQ(fast, inlined(*kb, q, kUnreachedLimit));
    }
}

} // namespace

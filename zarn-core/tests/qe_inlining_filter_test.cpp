// Inlining leaves out the answers of an entry that give a bound argument of the call another value. What
// comes out must be exactly what renaming and merging every answer gives: the same states in the same
// order, down to the order of variables that share a name (they are ordered by creation).

#include <gtest/gtest.h>

#include "zarn_core/qe/optimizations.hpp"
#include "zarn_core/qe/table.hpp"

namespace {

using namespace zarn_core::qe;
using stream::State;
using stream::Substitution;
using stream::TableCall;

// Every call of `key` replaced by every answer of `entry`, each renamed and merged: inlining without any
// shortcut.
std::vector<State> reference(State state, const rules::CacheKey& key, const rules::CacheEntry& entry) {
    auto& calls = state.table_calls.get();
    auto hit = std::find_if(calls.begin(), calls.end(), [&](const TableCall& c) { return c.key == key; });
    if (hit == calls.end())
        return {state};
    std::vector<Nom> args = hit->args;
    state.table_calls.mut().erase(state.table_calls.mut().begin() + (hit - calls.begin()));
    stream::Renaming renaming;
    Vals params;
    for (const auto& n : entry.noms)
        params.push_back(Val::var(renaming.rename(n)));
    auto unified = rules::unify_call_with_table(std::move(state), args, params);
    if (!unified)
        return {};
    std::vector<State> fresh;
    for (const auto& r : entry.results)
        fresh.push_back(r.rename_vars(renaming));
    std::vector<State> out;
    for (auto& r : fresh) {
        State merged = *unified;
        if (!merged.merge_in_place(std::move(r)))
            continue;
        for (auto& s : reference(std::move(merged), key, entry))
            out.push_back(std::move(s));
    }
    return out;
}

// The state for people, then its substitutions in map order: variables that share a name stay apart in
// the order of their creation, which the display (sorted by text) hides.
std::string shown(const State& s) {
    std::string out = stream::display(s);
    for (const auto& [n, e] : s.sub)
        out += n.name() + "=" + stream::display(e) + ";";
    return out;
}

std::vector<std::string> shown(const std::vector<State>& states) {
    std::vector<std::string> out;
    for (const auto& s : states)
        out.push_back(shown(s));
    return out;
}

State bound(std::initializer_list<std::pair<Nom, Val>> subs) {
    State s;
    for (const auto& [n, v] : subs)
        s.sub.set(n, Substitution{v, std::nullopt});
    return s;
}

const rules::CacheKey kKey{"t", 0, {}, {}};

// A state that calls the table once per argument list, each argument bound as given (nothing: unbound).
State caller(const std::vector<std::vector<std::optional<Val>>>& calls) {
    State s;
    for (const auto& args : calls) {
        TableCall c{{}, std::nullopt, kKey, {}};
        for (const auto& a : args) {
            Nom n("arg");
            if (a)
                s.sub.set(n, Substitution{*a, std::nullopt});
            c.args.push_back(n);
        }
        s.table_calls.push_back(std::move(c));
    }
    return s;
}

void expect_same_as_reference(const State& call, const rules::CacheEntry& entry) {
    auto fast = optimizations::inline_table_entry(call, kKey, entry, nullptr, std::nullopt);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(shown(*fast), shown(reference(call, kKey, entry)));
}

TEST(InliningFilter, SkippedAnswersLeaveNamesInCreationOrder) {
    // `later` is created after `earlier` but met first, in an answer the call cannot reach: the fresh copies
    // keep the order in which renaming every answer creates them, so the one bound to 5 still comes first.
    Nom p("p"), earlier("v"), later("v");
    rules::CacheEntry entry;
    entry.noms = {p};
    entry.results.assign({bound({{p, Val::num(1)}, {later, Val::num(5)}}),
                          bound({{p, Val::num(2)}, {earlier, Val::num(10)}, {later, Val::num(5)}})});
    const State call = caller({{Val::num(2)}});
    auto fast = optimizations::inline_table_entry(call, kKey, entry, nullptr, std::nullopt);
    ASSERT_TRUE(fast.has_value());
    ASSERT_EQ(fast->size(), 1u);
    const std::string text = shown(fast->front());
    EXPECT_NE(text.find("v=5;v=10;"), std::string::npos) << text;
    EXPECT_EQ(shown(*fast), shown(reference(call, kKey, entry)));
}

TEST(InliningFilter, NamesInCreationOrderInEveryKeptAnswer) {
    // As above, but the answer with two variables named alike is the second one kept, after one whose
    // variables are all named apart; scanned and indexed.
    Nom p("p"), a("a"), earlier("v"), later("v");
    auto answer = [&](int key, std::initializer_list<std::pair<Nom, Val>> rest) {
        State s = bound(rest);
        s.sub.set(p, Substitution{Val::num(key), std::nullopt});
        return s;
    };
    const std::vector<State> answers = {answer(1, {{later, Val::num(5)}}), answer(2, {{a, Val::num(1)}}),
                                        answer(2, {{earlier, Val::num(10)}, {later, Val::num(5)}})};
    for (int copies : {1, 40}) {
        SCOPED_TRACE(testing::Message() << copies << " copies");
        rules::CacheEntry entry;
        entry.noms = {p};
        std::vector<State> list;
        for (int c = 0; c < copies; ++c)
            list.insert(list.end(), answers.begin(), answers.end());
        entry.results.assign(std::move(list));
        expect_same_as_reference(caller({{Val::num(2)}}), entry);
    }
}

TEST(InliningFilter, SameStatesAsMergingEveryAnswer) {
    Nom p("p"), q("q"), local("v");
    const Val param = Val::bind_param(Sym("Integer"), "limit");
    // Few answers (scanned) and many (indexed by value): ground ones, ones open on a parameter, ones with a
    // bind parameter, and one of another type.
    auto entry_of = [&](int n) {
        rules::CacheEntry e;
        e.noms = {p, q};
        std::vector<State> answers;
        for (int i = 0; i < n; ++i)
            answers.push_back(bound({{p, Val::num(i % 7)}, {q, Val::num(i % 5)}, {local, Val::num(i)}}));
        answers.push_back(bound({{q, Val::num(3)}}));
        answers.push_back(bound({{p, Val::var(local)}, {q, Val::num(1)}}));
        answers.push_back(bound({{p, param}, {q, Val::num(2)}}));
        answers.push_back(bound({{p, Val::str("3")}, {q, Val::num(3)}}));
        e.results.assign(std::move(answers));
        return e;
    };
    using Args = std::vector<std::optional<Val>>;
    const std::vector<std::vector<Args>> calls = {
        {{Val::num(3), std::nullopt}},
        {{Val::num(3), Val::num(3)}},
        {{std::nullopt, Val::num(2)}},
        {{std::nullopt, std::nullopt}},
        {{Val::str("3"), std::nullopt}},
        {{param, Val::num(1)}},
        {{Val::num(99), Val::num(99)}},
        // Two calls of the table in one state: the second is inlined into each merged state.
        {{Val::num(3), std::nullopt}, {std::nullopt, Val::num(4)}},
    };
    for (int answers : {4, 100}) {
        for (std::size_t c = 0; c < calls.size(); ++c) {
            SCOPED_TRACE(testing::Message() << answers << " answers, call " << c);
            // A new entry each time: an index kept for an earlier one must not be taken for it.
            expect_same_as_reference(caller(calls[c]), entry_of(answers + static_cast<int>(c)));
        }
    }
}

TEST(InliningFilter, SharedAnswerListWithOtherParameters) {
    // Two entries share one large answer list but name their parameters the other way round: what is known
    // of the list for the first must not be used for the second.
    Nom p("p"), q("q");
    rules::CacheEntry first;
    first.noms = {p, q};
    std::vector<State> answers;
    for (int i = 0; i < 100; ++i)
        answers.push_back(bound({{p, Val::num(i % 10)}, {q, Val::num(i / 10)}}));
    first.results.assign(std::move(answers));
    rules::CacheEntry second = first;
    second.noms = {q, p};
    const State call = caller({{Val::num(2), Val::num(3)}});
    for (const auto* entry : {&first, &second, &first}) {
        auto fast = optimizations::inline_table_entry(call, kKey, *entry, nullptr, std::nullopt);
        ASSERT_TRUE(fast.has_value());
        ASSERT_EQ(fast->size(), 1u);
        EXPECT_EQ(shown(*fast), shown(reference(call, kKey, *entry)));
    }
}

} // namespace

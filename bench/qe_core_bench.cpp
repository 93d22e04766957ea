// Engine core costs: answers of `x in [1..N]`, a join of two static predicates against a hand-written
// hash join over the same rows, and signature extraction on 1 versus 16 pool threads.
#include <benchmark/benchmark.h>

#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/zarn.hpp"

namespace {

using namespace zarn_core::qe;
using zarn_ast::terms::ConcreteValue;

void BM_InRange(benchmark::State& state) {
    const auto n = static_cast<std::int64_t>(state.range(0));
    Nom x("x");
    Vals values;
    for (std::int64_t i = 1; i <= n; ++i)
        values.push_back(Val::num(i));
    // The goal is built once outside the timed loop, so an iteration covers starting the stream
    // from an empty state and draining it, not building the list of values.
    auto goal = Goal::make(goals::In{Val::var(x), values});
    std::size_t answers = 0;
    for (auto _ : state) {
        auto seq = stream::run(State{}, goal, QueryState{});
        while (auto a = seq->next()) {
            benchmark::DoNotOptimize(a);
            ++answers;
        }
    }
    // The count runs over all iterations, so the reported rate is answers per second and can be
    // compared between the two sizes.
    state.SetItemsProcessed(static_cast<std::int64_t>(answers));
}
BENCHMARK(BM_InRange)->Arg(1000)->Arg(100000);

// edge(from, to) and label(node, name): N rows each; every edge target has one label.
struct JoinData {
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    std::vector<std::pair<std::int64_t, std::string>> labels;
    std::shared_ptr<StaticFacts> facts = std::make_shared<StaticFacts>();
};

// Builds the rows for a size on first use and keeps them, so the engine's join and the
// hand-written one run over the same data. The returned reference stays valid when other sizes are
// added, since unordered_map does not move its elements on a rehash.
const JoinData& join_data(std::int64_t n) {
    static std::unordered_map<std::int64_t, JoinData> cache;
    auto [it, fresh] = cache.try_emplace(n);
    if (fresh) {
        auto& d = it->second;
        for (std::int64_t i = 0; i < n; ++i) {
            // 7919 shares no factor with 1000 or 20000, so the targets are a permutation of the
            // nodes: with n = 1000, node 1 points to 919 and node 2 to 838. Each edge then meets
            // exactly one label, and the join has n answers.
            d.edges.emplace_back(i, (i * 7919) % n);
            d.labels.emplace_back(i, fmt::format("node{}", i));
        }
        // Edges go in before labels, the same order in which BM_StaticJoin numbers the tables, 0
        // for edge and 1 for label.
        for (const auto& [a, b] : d.edges)
            d.facts->insert("edge", {ConcreteValue::number(a), ConcreteValue::number(b)});
        for (const auto& [a, s] : d.labels)
            d.facts->insert("label", {ConcreteValue::number(a), ConcreteValue::string(s)});
    }
    return it->second;
}

void BM_StaticJoin(benchmark::State& state) {
    const auto& d = join_data(state.range(0));
    Nom from("from"), to("to"), name("name");
    auto edge =
        Goal::make(goals::StaticFact{{}, {Val::var(from), Val::var(to)}, Sym("edge"), StaticFactTableId{0}});
    auto label =
        Goal::make(goals::StaticFact{{}, {Val::var(to), Val::var(name)}, Sym("label"), StaticFactTableId{1}});
    // The two goals share the variable `to`, which is what makes this a join and not a cross
    // product.
    auto join = Goal::make(goals::And{edge, label});
    std::size_t answers = 0;
    for (auto _ : state) {
        auto seq = stream::run(State{}, join, QueryState{nullptr, d.facts, nullptr, 0});
        while (auto a = seq->next()) {
            benchmark::DoNotOptimize(a);
            ++answers;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(answers));
}
BENCHMARK(BM_StaticJoin)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The floor: a hash join over the same rows, building the index on every run as the engine's goal does not.
void BM_HandHashJoin(benchmark::State& state) {
    const auto& d = join_data(state.range(0));
    std::size_t answers = 0;
    for (auto _ : state) {
        // Holds pointers to the label strings instead of copies; they stay valid because the
        // cached rows are not changed while the benchmark runs.
        std::unordered_multimap<std::int64_t, const std::string*> by_node;
        by_node.reserve(d.labels.size());
        for (const auto& [node, s] : d.labels)
            by_node.emplace(node, &s);
        for (const auto& [a, b] : d.edges) {
            auto [lo, hi] = by_node.equal_range(b);
            for (auto it = lo; it != hi; ++it) {
                benchmark::DoNotOptimize(it->second);
                ++answers;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(answers));
}
BENCHMARK(BM_HandHashJoin)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Chains the resources: R1 has R0 as parent, R2 has R1, and so on, while R0 has no relations. With
// 40 blocks the chain ends at R39.
std::string signature_policy(int blocks) {
    std::string text = "actor User {}\n";
    for (int i = 0; i < blocks; ++i) {
        text += fmt::format("resource R{} {{\n    roles = [\"reader\", \"admin\"];\n"
                            "    permissions = [\"read\", \"write\"];\n",
                            i);
        if (i > 0)
            text += fmt::format(
                "    relations = {{ parent: R{} }};\n    \"reader\" if \"reader\" on \"parent\";\n", i - 1);
        // This is a plain literal, not a format string, so the closing brace is single here where
        // the formatted pieces double theirs.
        text += "    \"reader\" if \"admin\";\n    \"read\" if \"reader\";\n    \"write\" if \"admin\";\n}\n";
    }
    text += "has_role(user: User, name: String, r: R0) if has_relation(user, name, r);\n";
    return text;
}

void BM_Signatures(benchmark::State& state) {
    // The limit holds as long as this object lives, so it covers the load as well as the timed
    // loop and ends with the function. A limit of 1 leaves the work to the calling thread.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                static_cast<std::size_t>(state.range(0)));
    zarn_core::zarn::Zarn zarn;
    zarn.diagnostic_load({zarn_ast::Source{signature_policy(40), "bench.zarn"}});
    for (auto _ : state) {
        auto sigs = zarn.signatures();
        if (!sigs) {
            state.SkipWithError("signature extraction failed");
            break;
        }
        benchmark::DoNotOptimize(sigs);
    }
}
// Wall time is the measure here, because the CPU time of the main thread would leave out work done
// on the pool's other threads.
BENCHMARK(BM_Signatures)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

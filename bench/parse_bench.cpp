// Parse throughput on a generated ~1 MB policy, against a plain byte scan of the same text (counting
// semicolons), which is the floor for anything that reads every byte.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "policy_gen.hpp"
#include "zarn_ast/parser.hpp"

namespace {

const std::string& policy() {
    static const std::string text = bench::generate_policy(1 << 20);
    return text;
}

void BM_ByteScan(benchmark::State& state) {
    const std::string& text = policy();
    for (auto _ : state) {
        auto n = std::count(text.begin(), text.end(), ';');
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ByteScan);

void BM_ParseLines(benchmark::State& state) {
    const std::string& text = policy();
    for (auto _ : state) {
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source::new_from(text, "bench.zarn"));
        if (!lines) state.SkipWithError("generated policy failed to parse");
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

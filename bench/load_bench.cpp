// Policy load (parse, record, validate, rewrite shorthand rules, build use types, compile) of a generated
// ~1 MB policy, against parsing the same text alone; and printing the diagnostics of a policy with many
// findings, against loading it. Peak resident memory is reported as a counter.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "policy_gen.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_core/zarn.hpp"

namespace {

const std::string& policy() {
    static const std::string text = bench::generate_policy(1 << 20);
    return text;
}

// Ten thousand rules, each with two singleton variables and two untyped variables.
const std::string& noisy_policy() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < 10000; ++i) {
            out += fmt::format("rule_{}(x) if g(y);\n", i);
        }
        return out;
    }();
    return text;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = policy();
    for (auto _ : state) {
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source::new_from(text, "bench.zarn"));
        if (!lines) {
            state.SkipWithError("generated policy failed to parse");
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    const std::string& text = policy();
    std::size_t diagnostics = 0;
    for (auto _ : state) {
        zarn_core::Zarn zarn;
        auto diags = zarn.diagnostic_load({zarn_ast::Source{text, "bench.zarn"}});
        diagnostics = diags.size();
        benchmark::DoNotOptimize(diags);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["diagnostics"] = static_cast<double>(diagnostics);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_LoadManyFindings(benchmark::State& state) {
    for (auto _ : state) {
        zarn_core::Zarn zarn;
        auto diags = zarn.diagnostic_load({zarn_ast::Source{noisy_policy(), "noisy.zarn"}});
        benchmark::DoNotOptimize(diags);
    }
}
BENCHMARK(BM_LoadManyFindings)->Unit(benchmark::kMillisecond);

void BM_PrintManyFindings(benchmark::State& state) {
    zarn_core::Zarn zarn;
    const auto diags = zarn.diagnostic_load({zarn_ast::Source{noisy_policy(), "noisy.zarn"}});
    for (auto _ : state) {
        zarn_core::DiagnosticPrinter printer;
        std::size_t bytes = 0;
        for (const auto& d : diags) {
            bytes += printer.to_string(d).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["diagnostics"] = static_cast<double>(diags.size());
}
BENCHMARK(BM_PrintManyFindings)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

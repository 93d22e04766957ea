// Policy load (parse, record, validate, rewrite shorthand rules, build use types, compile) of a generated
// ~1 MB policy, against parsing the same text alone; and printing the diagnostics of a policy with many
// findings, against loading it. Peak resident memory is reported as a counter.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "policy_gen.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_core/zarn.hpp"

namespace {

// Milliseconds of processor time this thread has used: steadier than the wall clock on a busy machine,
// and both sides of the ratio are measured the same way.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The generated policy of about `bytes` bytes, made once per size.
const std::string& policy(std::size_t bytes) {
    static std::map<std::size_t, std::string> texts;
    auto it = texts.find(bytes);
    if (it == texts.end()) {
        it = texts.emplace(bytes, bench::generate_policy(bytes)).first;
    }
    return it->second;
}

// Milliseconds of the best of a few parses of `text`: the yardstick a load is compared with.
double parse_ms(const std::string& text) {
    double best = 0;
    for (int i = 0; i < 10; ++i) {
        const double start = thread_cpu_ms();
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source::new_from(text, "bench.zarn"));
        benchmark::DoNotOptimize(lines);
        const double took = thread_cpu_ms() - start;
        if (i == 0 || took < best) {
            best = took;
        }
    }
    return best;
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
    const std::string& text = policy(static_cast<std::size_t>(state.range(0)));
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
BENCHMARK(BM_Parse)->Arg(300 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    const std::string& text = policy(static_cast<std::size_t>(state.range(0)));
    const double parse = parse_ms(text);
    std::size_t diagnostics = 0;
    double load_total_ms = 0;
    double load_best_ms = 0;
    for (auto _ : state) {
        const double start = thread_cpu_ms();
        zarn_core::Zarn zarn;
        auto diags = zarn.diagnostic_load({zarn_ast::Source{text, "bench.zarn"}});
        diagnostics = diags.size();
        benchmark::DoNotOptimize(diags);
        const double took = thread_cpu_ms() - start;
        load_total_ms += took;
        load_best_ms = load_best_ms == 0 ? took : std::min(load_best_ms, took);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["diagnostics"] = static_cast<double>(diagnostics);
    const auto n = static_cast<double>(state.iterations());
    state.counters["parse_ms"] = parse;
    state.counters["load_over_parse"] = load_total_ms / n / parse;
    // Best against best: what a busy machine adds to either side drops out.
    state.counters["best_load_over_best_parse"] = load_best_ms / parse;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Load)->Arg(300 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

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

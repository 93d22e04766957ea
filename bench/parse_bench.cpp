// Parse throughput on a generated ~1 MB policy, against a plain byte scan of the same text (counting
// semicolons), which is the floor for anything that reads every byte.
//
// BM_Lex splits the text into tokens without copying their text (what the parser does), BM_LexOwned
// with the copies `Lexer::next` makes. BM_ParseLines parses and drops the lines, as a caller that
// loads a policy does; BM_ParseOnly leaves the release out of the timing. Every benchmark but the
// byte scan reports `vs_byte_scan`, its time over the byte scan's, and the parse benchmarks also
// `vs_lex`, their time over the lexer's; both baselines are measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "policy_gen.hpp"
#include "zarn_ast/lexer.hpp"
#include "zarn_ast/parser.hpp"

namespace {

const std::string& policy() {
    static const std::string text = bench::generate_policy(1 << 20);
    return text;
}

std::ptrdiff_t byte_scan(const std::string& text) {
    return std::count(text.begin(), text.end(), ';');
}

// The best time of a few rounds of `runs` calls of `f`, per call.
template <class F> double best_seconds(int runs, F f) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) {
            f();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / runs);
    }
    return best;
}

// Seconds per byte scan of the policy.
double byte_scan_seconds() {
    static const double seconds = best_seconds(50, [] {
        auto n = byte_scan(policy());
        benchmark::DoNotOptimize(n);
    });
    return seconds;
}

// Splits the text into tokens as the parser reads them; the count of tokens, or -1 on an error.
std::ptrdiff_t lex(const std::string& text) {
    zarn_ast::lexer::Lexer lexer(text);
    zarn_ast::lexer::TokenView token;
    std::ptrdiff_t tokens = 0;
    while (true) {
        const auto fed = lexer.feed(token);
        if (fed == zarn_ast::lexer::Fed::Error) {
            return -1;
        }
        if (fed == zarn_ast::lexer::Fed::End) {
            return tokens;
        }
        benchmark::DoNotOptimize(token);
        ++tokens;
    }
}

// Seconds per lexing of the policy.
double lex_seconds() {
    static const double seconds = best_seconds(10, [] {
        auto n = lex(policy());
        benchmark::DoNotOptimize(n);
    });
    return seconds;
}

void report(benchmark::State& state, double seconds, bool parse) {
    const std::string& text = policy();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    if (state.iterations() > 0) {
        const double per_run = seconds / static_cast<double>(state.iterations());
        state.counters["vs_byte_scan"] = per_run / byte_scan_seconds();
        if (parse) {
            state.counters["vs_lex"] = per_run / lex_seconds();
        }
    }
}

void BM_ByteScan(benchmark::State& state) {
    const std::string& text = policy();
    for (auto _ : state) {
        auto n = byte_scan(text);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ByteScan);

void BM_Lex(benchmark::State& state) {
    const std::string& text = policy();
    std::ptrdiff_t tokens = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        tokens = lex(text);
        if (tokens < 0) {
            state.SkipWithError("generated policy failed to lex");
            return;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.counters["tokens"] = static_cast<double>(tokens);
    report(state, took.count(), false);
}
BENCHMARK(BM_Lex)->Unit(benchmark::kMillisecond);

void BM_LexOwned(benchmark::State& state) {
    const std::string& text = policy();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        zarn_ast::lexer::Lexer lexer(text);
        while (true) {
            auto item = lexer.next();
            if (!item) {
                state.SkipWithError("generated policy failed to lex");
                return;
            }
            if (!*item) {
                break;
            }
            benchmark::DoNotOptimize(item);
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    report(state, took.count(), false);
}
BENCHMARK(BM_LexOwned)->Unit(benchmark::kMillisecond);

void BM_ParseLines(benchmark::State& state) {
    const std::string& text = policy();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source::new_from(text, "bench.zarn"));
        if (!lines)
            state.SkipWithError("generated policy failed to parse");
        benchmark::DoNotOptimize(lines);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    report(state, took.count(), true);
}
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
    const std::string& text = policy();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<zarn_ast::parser::ParseResult> lines =
            zarn_ast::parser::parse_lines(zarn_ast::Source::new_from(text, "bench.zarn"));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds += took.count();
        if (!*lines)
            state.SkipWithError("generated policy failed to parse");
        benchmark::DoNotOptimize(lines);
        state.PauseTiming();
        lines.reset();
        state.ResumeTiming();
    }
    report(state, seconds, true);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// The driver of bench/parse_pair.sh: two parsers in one process, parsing the same generated policy
// in alternating order, round after round, each round with its own byte scans of the text. Separate
// runs of one parser on this kind of machine differ by a quarter from one process to the next, far
// more than most changes to measure; within one process the two sides share the machine's state.
//
// Usage: parse_pair [rounds, default 200] [policy bytes, default 1 MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy_gen.hpp"

double parse_old(const std::string& text);
double parse_new(const std::string& text);

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The best of a few byte scans (counting semicolons), the floor for anything that reads every byte.
double scan_seconds(const std::string& text) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        volatile auto n = std::count(text.begin(), text.end(), ';');
        (void)n;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : std::size_t{1} << 20;
    const std::string text = bench::generate_policy(bytes);
    // The first parses add every name to each side's name table.
    for (int i = 0; i < 3; ++i) {
        if (parse_old(text) < 0 || parse_new(text) < 0) {
            std::fprintf(stderr, "parse_pair: the generated policy failed to parse\n");
            return 1;
        }
    }
    std::vector<double> old_ratio, new_ratio, paired, old_ms, new_ms;
    for (int round = 0; round < rounds; ++round) {
        const double scan = scan_seconds(text);
        double old_s = 0;
        double new_s = 0;
        if (round % 2 == 0) {
            old_s = parse_old(text);
            new_s = parse_new(text);
        } else {
            new_s = parse_new(text);
            old_s = parse_old(text);
        }
        old_ms.push_back(old_s * 1e3);
        new_ms.push_back(new_s * 1e3);
        old_ratio.push_back(old_s / scan);
        new_ratio.push_back(new_s / scan);
        paired.push_back(new_s / old_s);
    }
    std::printf("rounds %d, %zu bytes\n", rounds, text.size());
    std::printf("old: %.3f ms, %.1fx the byte scan (medians)\n", median(old_ms), median(old_ratio));
    std::printf("new: %.3f ms, %.1fx the byte scan (medians)\n", median(new_ms), median(new_ratio));
    std::printf("new / old, median of rounds: %.4f\n", median(paired));
}

// Writes the generated benchmark policy of about N bytes (default 1 MB) to standard output, for the
// whole-process benchmarks in bench/*.sh.
#include <cstdio>
#include <cstdlib>

#include "policy_gen.hpp"

int main(int argc, char** argv) {
    std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1u << 20);
    std::string text = bench::generate_policy(bytes);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

#include "cli/main.hpp"

#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "vek/build_info.hpp"

namespace cli {
int run_main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
        fmt::print("version: {} sha: {}\n", vek::kVersion, vek::kRevision);
        return 0;
    }
    return 0;
}
} // namespace cli

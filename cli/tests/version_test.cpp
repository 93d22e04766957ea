/*
 * Runs the built binary through popen and compares its whole standard output, newline included,
 * with the expected version line.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "vek/build_info.hpp"

namespace {
std::string run(const std::string& args) {
    std::string cmd = std::string(VEK_CLOUD_BIN) + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}
} // namespace

TEST(Version, PrintsVersionAndRevision) {
    // The version number is a literal, so it must change together with the binary's.
    EXPECT_EQ(run("version"), std::string("version: 0.37.2 sha: ") + vek::kRevision + "\n");
}

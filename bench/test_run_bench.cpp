// Policy test runs: assertions per second and peak memory for test blocks that exercise
//  - a recursive relation (transitive closure) over a parent chain and over a wide tree, with thousands
//    of setup facts;
//  - role inheritance through resource blocks (organizations, repositories and issues).
// Each test block is loaded with the policy, then run the way `test` and the editor's test lenses run it:
// a private copy of the knowledge base with the test's facts as rules, one outcome per assertion.
// Usage: test_run_bench [scale]   (scale divides the sizes, for quick runs)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"
#include "zarn_core/zarn.hpp"

namespace {

using namespace zarn_core;

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

const char* kRules = R"(
actor User {}

resource Organization {
    roles = ["viewer", "member", "admin"];
    permissions = ["read", "create_repository", "manage_members"];
    "viewer" if "member";
    "member" if "admin";
    "read" if "viewer";
    "create_repository" if "member";
    "manage_members" if "admin";
}

resource Repository {
    roles = ["reader", "maintainer", "admin"];
    permissions = ["read", "push", "delete"];
    relations = { organization: Organization };
    "reader" if "viewer" on "organization";
    "admin" if "admin" on "organization";
    "reader" if "maintainer";
    "maintainer" if "admin";
    "read" if "reader";
    "push" if "maintainer";
    "delete" if "admin";
}

resource Issue {
    roles = ["creator"];
    permissions = ["read", "comment", "close"];
    relations = { repository: Repository };
    "read" if "read" on "repository";
    "comment" if "read";
    "close" if "creator";
    "close" if "maintainer" on "repository";
}

declare parent(Integer, Integer);
ancestor(x: Integer, y: Integer) if parent(x, y);
ancestor(x: Integer, z: Integer) if parent(x, y) and ancestor(y, z);
)";

// A chain 0 -> 1 -> ... -> n-1: the closure from the root holds every node.
std::string chain_test(std::size_t n) {
    std::string t = "test \"chain\" {\n  setup {\n";
    for (std::size_t i = 0; i + 1 < n; ++i) {
        t += fmt::format("    parent({}, {});\n", i, i + 1);
    }
    t += "  }\n";
    const std::size_t step = std::max<std::size_t>(1, n / 4);
    for (std::size_t k = step; k < n; k += step) {
        t += fmt::format("  assert ancestor(0, {});\n", k);
        t += fmt::format("  assert_not ancestor({}, 0);\n", k);
    }
    t += "}\n";
    return t;
}

// A tree with `width` children per node over n nodes: the closure from a node holds its subtree.
std::string tree_test(std::size_t n, std::size_t width) {
    std::string t = "test \"tree\" {\n  setup {\n";
    for (std::size_t i = 1; i < n; ++i) {
        t += fmt::format("    parent({}, {});\n", (i - 1) / width, i);
    }
    t += "  }\n";
    for (std::size_t k = 1; k < n; k += n / 20 + 1) {
        t += fmt::format("  assert ancestor(0, {});\n", k);
        t += fmt::format("  assert_not ancestor({}, {});\n", k, (k - 1) / width);
    }
    // The children of the root, as a query assertion.
    t += "  assert parent(0, x: Integer) iff x in [";
    for (std::size_t c = 1; c <= width && c < n; ++c) {
        t += fmt::format("{}{}", c == 1 ? "" : ", ", c);
    }
    t += "];\n}\n";
    return t;
}

// Organizations with repositories and issues; members read through the organization, admins delete.
std::string roles_test(std::size_t orgs, std::size_t repos_per_org) {
    std::string t = "test \"roles\" {\n  setup {\n";
    for (std::size_t o = 0; o < orgs; ++o) {
        t += fmt::format("    has_role(User{{\"m{0}\"}}, \"member\", Organization{{\"o{0}\"}});\n", o);
        t += fmt::format("    has_role(User{{\"a{0}\"}}, \"admin\", Organization{{\"o{0}\"}});\n", o);
        for (std::size_t r = 0; r < repos_per_org; ++r) {
            t += fmt::format(
                "    has_relation(Repository{{\"r{0}_{1}\"}}, \"organization\", Organization{{\"o{0}\"}});\n",
                o, r);
            t += fmt::format(
                "    has_relation(Issue{{\"i{0}_{1}\"}}, \"repository\", Repository{{\"r{0}_{1}\"}});\n", o,
                r);
        }
    }
    t += "  }\n";
    for (std::size_t o = 0; o < orgs; o += orgs / 10 + 1) {
        for (std::size_t r = 0; r < repos_per_org; r += repos_per_org / 3 + 1) {
            t += fmt::format(
                "  assert has_permission(User{{\"m{0}\"}}, \"read\", Repository{{\"r{0}_{1}\"}});\n", o, r);
            t += fmt::format(
                "  assert_not has_permission(User{{\"m{0}\"}}, \"push\", Repository{{\"r{0}_{1}\"}});\n", o,
                r);
            t += fmt::format("  assert has_permission(User{{\"a{0}\"}}, \"close\", Issue{{\"i{0}_{1}\"}});\n",
                             o, r);
            t += fmt::format(
                "  assert has_permission(User{{\"m{0}\"}}, \"comment\", Issue{{\"i{0}_{1}\"}});\n", o, r);
        }
    }
    t += "}\n";
    return t;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t scale = argc > 1 ? std::max<long>(1, std::atol(argv[1])) : 1;
    // Every query over the chain evaluates the whole closure (about n * n / 2 pairs), so the chain is
    // the costliest test by far at equal fact counts.
    const std::size_t chain = std::max<std::size_t>(2, 1000 / scale);
    const std::size_t tree = std::max<std::size_t>(2, 5000 / scale);
    const std::size_t orgs = std::max<std::size_t>(1, 200 / scale);

    std::string policy = kRules;
    policy += chain_test(chain);
    policy += tree_test(tree, 50);
    policy += roles_test(orgs, 5);

    Zarn zarn;
    auto start = std::chrono::steady_clock::now();
    std::size_t errors = 0;
    for (const auto& d : zarn.diagnostic_load({zarn_ast::Source{policy, "bench.zarn"}})) {
        if (d.is_error()) {
            std::fprintf(stderr, "%s\n", d.to_string().c_str());
            ++errors;
        }
    }
    if (errors != 0) {
        return 1;
    }
    const double load_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-40s %10.1f ms   peak rss %8ld KiB\n", "load policy with test blocks", load_ms,
                peak_rss_kib());

    auto tests = zarn.with_kb([](const KnowledgeBase& kb) { return kb.tests; });
    std::size_t total_assertions = 0;
    double total_ms = 0;
    int status = 0;
    for (const auto& test : tests) {
        start = std::chrono::steady_clock::now();
        const auto run = zarn.run_test(test);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::size_t passed = 0;
        for (const auto& [assertion, outcome] : run) {
            passed += outcome.passed() ? 1 : 0;
        }
        if (passed != run.size()) {
            status = 1;
        }
        total_assertions += run.size();
        total_ms += ms;
        std::printf("%-40s %10.1f ms   %5zu/%zu passed   %10.1f assertions/s   peak rss %8ld KiB\n",
                    fmt::format("test \"{}\" ({} facts)", *test->name, test->facts.size()).c_str(), ms,
                    passed, run.size(), run.size() / (ms / 1000.0), peak_rss_kib());
    }
    std::printf("%-40s %10.1f ms   %zu assertions   %10.1f assertions/s   peak rss %8ld KiB\n", "all tests",
                total_ms, total_assertions, total_assertions / (total_ms / 1000.0), peak_rss_kib());
    return status;
}

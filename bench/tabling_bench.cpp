// Tabled evaluation costs, with time and peak memory per case:
//  - load-time evaluation of a policy with large static relations (rules that need no stored facts are
//    evaluated once and kept as static facts);
//  - a recursive relation over a parent chain of 10,000 nodes and over a tree of 100,000 nodes, evaluated
//    through a query and validated;
//
//    the relation is read back (values and holds) for the tree only: a table holds the relation for every
//    argument, and the closure of a chain of n nodes has n * n / 2 pairs.
// Usage: tabling_bench [scale [static|chain|tree]]   (scale divides the sizes, for quick runs)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "zarn_ast/parser.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/query.hpp"

namespace {

using namespace zarn_core;
using namespace zarn_core::qe;

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

template <class F> auto timed(const char* what, F&& f) {
    auto start = std::chrono::steady_clock::now();
    auto r = f();
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-58s %10.1f ms   peak rss %8ld KiB\n", what, ms, peak_rss_kib());
    return r;
}

std::unique_ptr<KnowledgeBase> load(const std::string& policy) {
    auto kb = std::make_unique<KnowledgeBase>();
    auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source{policy, std::nullopt});
    if (!lines) {
        std::fprintf(stderr, "policy does not parse\n");
        std::exit(1);
    }
    for (const auto& line : *lines) {
        if (const auto* r = line.get_if<zarn_ast::Rule>())
            kb->rules.insert_def(std::make_shared<const zarn_ast::Rule>(*r));
    }
    return kb;
}

zarn_ast::Ast<zarn_ast::Expression> term(const std::string& text) {
    auto lines =
        zarn_ast::parser::parse_lines(zarn_ast::Source{fmt::format("q() if {};", text), std::nullopt});
    return lines->front().get_if<zarn_ast::Rule>()->body;
}

void compile(KnowledgeBase& kb) {
    if (auto r = kb.compile_rules(); !r) {
        std::fprintf(stderr, "compile failed: %s\n", r.error().to_string().c_str());
        std::exit(1);
    }
}

// Static relations: `member(user, group)` and `grant(group, repo)`, joined at load time into `can`.
void static_relations(std::size_t n) {
    std::string policy;
    for (std::size_t i = 0; i < n; ++i)
        policy += fmt::format("member(User{{\"u{}\"}}, Group{{\"g{}\"}});\n", i, i % (n / 10 + 1));
    for (std::size_t g = 0; g <= n / 10; ++g)
        policy += fmt::format("grant(Group{{\"g{}\"}}, Repo{{\"r{}\"}});\n", g, g % 97);
    policy += "can(u, r) if member(u, g) and grant(g, r);\n";
    auto kb =
        timed(fmt::format("parse {} static facts", n + n / 10 + 1).c_str(), [&] { return load(policy); });
    timed("load-time evaluation (compile_rules)", [&] {
        compile(*kb);
        return 0;
    });
    auto r = timed("query can(User{\"u7\"}, r)", [&] {
        return query::run_query(term("can(User{\"u7\"}, r)"), *kb, std::nullopt, std::nullopt);
    });
    std::printf("    states: %zu\n", r ? r->states.size() : 0);
}

// `anc` over parent facts held as static facts; the recursive rule is evaluated through its table.
// Reading values closes the whole relation (a table holds the relation for every argument, not only the
// asked node): n * depth rows, which is read back only for the tree (depth about 17), not for the chain
// (depth n).
void recursive_relation(const char* name, const std::string& parents, const std::string& node,
                        const std::string& pair, bool read_values) {
    const std::string rules = "anc(x, y) if parent(x, y) or (parent(x, z) and anc(z, y));\n";
    auto kb = timed(fmt::format("{}: parse", name).c_str(), [&] { return load(parents + rules); });
    timed(fmt::format("{}: load-time evaluation", name).c_str(), [&] {
        compile(*kb);
        return 0;
    });
    auto r = timed(fmt::format("{}: query anc({}, y)", name, node).c_str(), [&] {
        return query::run_query(term(fmt::format("anc({}, y)", node)), *kb, std::nullopt, std::nullopt);
    });
    if (!r) {
        std::printf("    error: %s\n", r.error().to_string().c_str());
        return;
    }
    std::printf("    states: %zu, table answers: %zu\n", r->states.size(),
                r->table.empty() ? 0 : r->table.begin()->second.results.size());
    auto v = timed(fmt::format("{}: validate", name).c_str(), [&] { return query::validate(std::move(*r)); });
    if (!v) {
        std::printf("    error: %s\n", v.error().message().c_str());
        return;
    }
    if (!read_values)
        return;
    const Nom* y = nullptr;
    for (const auto& n : v->noms)
        y = n.name() == "y" ? &n : y;
    auto values = timed(fmt::format("{}: all ancestors of {}", name, node).c_str(),
                        [&] { return v->values_for_var(*y); });
    if (values && *values)
        std::printf("    values: %zu\n", (*values)->size());

    auto holds = timed(fmt::format("{}: query, validate and holds for {}", name, pair).c_str(), [&] {
        auto q = query::run_query(term(fmt::format("anc({})", pair)), *kb, std::nullopt, std::nullopt);
        if (!q)
            return false;
        auto valid = query::validate(std::move(*q));
        return valid && valid->holds().value_or(false);
    });
    std::printf("    holds: %s\n", holds ? "yes" : "no");
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t scale = argc > 1 ? std::max<std::size_t>(1, std::strtoul(argv[1], nullptr, 10)) : 1;
    const std::string only = argc > 2 ? argv[2] : "";
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    const std::size_t statics = 50000 / scale;
    const std::size_t chain = 10000 / scale;
    const std::size_t tree = 100000 / scale;

    if (wanted("static"))
        static_relations(statics);

    // The chain n0 <- n1 <- ... : parent(n{i+1}, n{i}); the ancestors of the last node are all others.
    if (wanted("chain")) {
        std::string chain_parents;
        for (std::size_t i = 0; i + 1 < chain; ++i)
            chain_parents += fmt::format("parent(\"n{}\", \"n{}\");\n", i + 1, i);
        recursive_relation("chain", chain_parents, fmt::format("\"n{}\"", chain - 1),
                           fmt::format("\"n{}\", \"n0\"", chain - 1), false);
    }

    // A binary tree: parent(child, child / 2).
    if (wanted("tree")) {
        std::string tree_parents;
        for (std::size_t i = 2; i <= tree; ++i)
            tree_parents += fmt::format("parent(\"t{}\", \"t{}\");\n", i, i / 2);
        recursive_relation("tree", tree_parents, fmt::format("\"t{}\"", tree),
                           fmt::format("\"t{}\", \"t1\"", tree), true);
    }
    return 0;
}

// Policy test runs: assertions per second and peak memory for test blocks that exercise
//  - a recursive relation (transitive closure) over a parent chain and over a wide tree, with thousands
//    of setup facts, written both right-recursively (`parent(x, y) and ancestor(y, z)`) and
//    left-recursively (`ancestor(x, y) and parent(y, z)`): the two mean the same and should cost the same;
//  - two mutually recursive relations (paths of odd and of even length) over a parent chain;
//  - role inheritance through resource blocks (organizations, repositories and issues).
// Each test block is loaded with the policy, then run the way `test` and the editor's test lenses run it:
// a private copy of the knowledge base with the test's facts as rules, one outcome per assertion.
//
// The workloads are built once as data (facts and assertions) and written out either as a policy with
// test blocks or as an equivalent tabled Prolog program, so that both sides of a comparison evaluate the
// same facts and the same assertions (bench/test_run_vs_swipl.sh runs both).
//
// Usage: test_run_bench [scale] [--only NAME] [--tsv] [--repeat N] [--prolog DIR]
//   scale         divides the sizes, for quick runs
//   --repeat N    runs each test N times and reports the fastest run (for profiles)
//   --only NAME   runs one workload (chain, chain_left, tree, tree_left, parity or roles) with a
//                 policy that holds only its test
//   --tsv         prints one tab-separated line per workload: name, facts, assertions, passed, ms, peak KiB
//   --prolog DIR  writes DIR/NAME.pl for each selected workload and runs nothing

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// ---- The workloads as data -----------------------------------------------------------------------------

struct Typed {
    std::string cls;
    std::string id;
};
// A node of a parent graph: an integer to the policy, a plain atom (n12) to Prolog, so that Prolog's
// first-argument indexing works on it as it would in a program written by hand.
struct Node {
    long id;
};
// An integer, a string, a typed id or a node.
using Value = std::variant<long, std::string, Typed, Node>;

struct Fact {
    std::string predicate;
    std::vector<Value> args;
};

// `assert` / `assert_not` of a ground call, or a query assertion whose one variable (the absent argument)
// of type `var_type` must take exactly the `expected` values.
struct Check {
    enum class Kind { Holds, Fails, Iff };
    Kind kind;
    std::string predicate;
    std::vector<std::optional<Value>> args;
    std::string var_type;
    std::vector<Value> expected;
};

// `rules` names the relations of kRelations that the checks use: the policy holds only those (besides
// the resource blocks), since every rule that reads the test's facts is compiled with them.
struct Workload {
    std::string name;
    std::vector<Fact> facts;
    std::vector<Check> checks;
    std::vector<std::string> rules;
};

Check holds(std::string predicate, std::vector<Value> args, bool expected = true) {
    Check c{expected ? Check::Kind::Holds : Check::Kind::Fails, std::move(predicate), {}, {}, {}};
    for (auto& a : args)
        c.args.emplace_back(std::move(a));
    return c;
}

Value user(std::string id) {
    return Typed{"User", std::move(id)};
}

Value node(std::size_t id) {
    return Node{long(id)};
}

// A chain 0 -> 1 -> ... -> n-1: the closure from the root holds every node. `ancestor` names the
// closure relation to check (right- or left-recursive).
Workload chain_workload(std::string name, const std::string& ancestor, std::size_t n) {
    Workload w{std::move(name), {}, {}, {ancestor}};
    for (std::size_t i = 0; i + 1 < n; ++i)
        w.facts.push_back({"parent", {node(i), node(i + 1)}});
    const std::size_t step = std::max<std::size_t>(1, n / 4);
    for (std::size_t k = step; k < n; k += step) {
        w.checks.push_back(holds(ancestor, {node(0), node(k)}));
        w.checks.push_back(holds(ancestor, {node(k), node(0)}, false));
    }
    return w;
}

// A tree with `width` children per node over n nodes: the closure from a node holds its subtree.
Workload tree_workload(std::string name, const std::string& ancestor, std::size_t n, std::size_t width) {
    Workload w{std::move(name), {}, {}, {ancestor}};
    for (std::size_t i = 1; i < n; ++i)
        w.facts.push_back({"parent", {node((i - 1) / width), node(i)}});
    for (std::size_t k = 1; k < n; k += n / 20 + 1) {
        w.checks.push_back(holds(ancestor, {node(0), node(k)}));
        w.checks.push_back(holds(ancestor, {node(k), node((k - 1) / width)}, false));
    }
    // The children of the root, as a query assertion.
    Check children{Check::Kind::Iff, "parent", {node(0), std::nullopt}, "Integer", {}};
    for (std::size_t c = 1; c <= width && c < n; ++c)
        children.expected.push_back(node(c));
    w.checks.push_back(std::move(children));
    return w;
}

// Paths of odd and of even length along a chain of n nodes, two relations that call each other: from
// the root, a node is at odd distance exactly when its number is odd.
Workload parity_workload(std::size_t n) {
    Workload w{"parity", {}, {}, {"parity"}};
    for (std::size_t i = 0; i + 1 < n; ++i)
        w.facts.push_back({"parent", {node(i), node(i + 1)}});
    const std::size_t step = std::max<std::size_t>(1, n / 6);
    for (std::size_t k = 1; k < n; k += step) {
        w.checks.push_back(holds("odd_path", {node(0), node(k)}, k % 2 == 1));
        w.checks.push_back(holds("even_path", {node(0), node(k)}, k % 2 == 0));
        w.checks.push_back(holds("even_path", {node(k), node(0)}, false));
    }
    return w;
}

// Organizations with repositories and issues; members read through the organization, admins delete.
Workload roles_workload(std::size_t orgs, std::size_t repos_per_org) {
    Workload w{"roles", {}, {}, {}};
    auto org = [](std::size_t o) { return Value(Typed{"Organization", fmt::format("o{}", o)}); };
    auto repo = [](std::size_t o, std::size_t r) {
        return Value(Typed{"Repository", fmt::format("r{}_{}", o, r)});
    };
    auto issue = [](std::size_t o, std::size_t r) {
        return Value(Typed{"Issue", fmt::format("i{}_{}", o, r)});
    };
    for (std::size_t o = 0; o < orgs; ++o) {
        w.facts.push_back({"has_role", {user(fmt::format("m{}", o)), std::string("member"), org(o)}});
        w.facts.push_back({"has_role", {user(fmt::format("a{}", o)), std::string("admin"), org(o)}});
        for (std::size_t r = 0; r < repos_per_org; ++r) {
            w.facts.push_back({"has_relation", {repo(o, r), std::string("organization"), org(o)}});
            w.facts.push_back({"has_relation", {issue(o, r), std::string("repository"), repo(o, r)}});
        }
    }
    for (std::size_t o = 0; o < orgs; o += orgs / 10 + 1) {
        for (std::size_t r = 0; r < repos_per_org; r += repos_per_org / 3 + 1) {
            const Value m = user(fmt::format("m{}", o));
            const Value a = user(fmt::format("a{}", o));
            w.checks.push_back(holds("has_permission", {m, std::string("read"), repo(o, r)}));
            w.checks.push_back(holds("has_permission", {m, std::string("push"), repo(o, r)}, false));
            w.checks.push_back(holds("has_permission", {a, std::string("close"), issue(o, r)}));
            w.checks.push_back(holds("has_permission", {m, std::string("comment"), issue(o, r)}));
        }
    }
    return w;
}

// ---- As a policy ---------------------------------------------------------------------------------------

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
)";

// The recursive relations over `parent`, by name.
const std::pair<std::string_view, std::string_view> kRelations[] = {
    {"ancestor", R"(
ancestor(x: Integer, y: Integer) if parent(x, y);
ancestor(x: Integer, z: Integer) if parent(x, y) and ancestor(y, z);
)"},
    {"ancestor_left", R"(
ancestor_left(x: Integer, y: Integer) if parent(x, y);
ancestor_left(x: Integer, z: Integer) if ancestor_left(x, y) and parent(y, z);
)"},
    {"parity", R"(
odd_path(x: Integer, y: Integer) if parent(x, y);
odd_path(x: Integer, z: Integer) if parent(x, y) and even_path(y, z);
even_path(x: Integer, z: Integer) if parent(x, y) and odd_path(y, z);
)"},
};

std::string zarn_value(const Value& v) {
    struct {
        std::string operator()(long i) const { return std::to_string(i); }
        std::string operator()(const std::string& s) const { return fmt::format("\"{}\"", s); }
        std::string operator()(const Typed& t) const { return fmt::format("{}{{\"{}\"}}", t.cls, t.id); }
        std::string operator()(const Node& n) const { return std::to_string(n.id); }
    } render;
    return std::visit(render, v);
}

std::string zarn_test(const Workload& w) {
    std::string t = fmt::format("test \"{}\" {{\n  setup {{\n", w.name);
    for (const auto& f : w.facts) {
        t += fmt::format("    {}(", f.predicate);
        for (std::size_t i = 0; i < f.args.size(); ++i)
            t += fmt::format("{}{}", i ? ", " : "", zarn_value(f.args[i]));
        t += ");\n";
    }
    t += "  }\n";
    for (const auto& c : w.checks) {
        std::string call = c.predicate + "(";
        for (std::size_t i = 0; i < c.args.size(); ++i)
            call +=
                fmt::format("{}{}", i ? ", " : "", c.args[i] ? zarn_value(*c.args[i]) : "x: " + c.var_type);
        call += ")";
        switch (c.kind) {
        case Check::Kind::Holds:
            t += fmt::format("  assert {};\n", call);
            break;
        case Check::Kind::Fails:
            t += fmt::format("  assert_not {};\n", call);
            break;
        case Check::Kind::Iff: {
            std::string values;
            for (std::size_t i = 0; i < c.expected.size(); ++i)
                values += fmt::format("{}{}", i ? ", " : "", zarn_value(c.expected[i]));
            t += fmt::format("  assert {} iff x in [{}];\n", call, values);
            break;
        }
        }
    }
    t += "}\n";
    return t;
}

// ---- As a tabled Prolog program ------------------------------------------------------------------------
// Every rule the policy's resource blocks imply, with typed ids as one-argument terms named after their
// class ('User'('m0')), strings and nodes as atoms. Setup facts of relations that rules also derive get
// predicates of their own that the rules read, as the policy's rules read the test's facts; `parent` is
// only ever stored, so its facts are asserted as they are. The closures are written as a Prolog
// programmer would write them, without type tests (nodes are atoms). Each check is one query whose
// answer is compared with what the assertion expects.

const char* kPrologRules = R"(:- table ancestor/2, ancestor_left/2, odd_path/2, even_path/2.
:- table has_role/3, has_permission/3.
:- discontiguous has_role/3, has_permission/3.

has_role(A, R, X) :- has_role_fact(A, R, X).
has_relation(X, R, Y) :- has_relation_fact(X, R, Y).

% Organization
has_role(A, viewer, X) :- X = 'Organization'(_), has_role(A, member, X).
has_role(A, member, X) :- X = 'Organization'(_), has_role(A, admin, X).
has_permission(A, read, X) :- X = 'Organization'(_), has_role(A, viewer, X).
has_permission(A, create_repository, X) :- X = 'Organization'(_), has_role(A, member, X).
has_permission(A, manage_members, X) :- X = 'Organization'(_), has_role(A, admin, X).

% Repository
has_role(A, reader, X) :- X = 'Repository'(_), has_relation(X, organization, O), O = 'Organization'(_),
    has_role(A, viewer, O).
has_role(A, admin, X) :- X = 'Repository'(_), has_relation(X, organization, O), O = 'Organization'(_),
    has_role(A, admin, O).
has_role(A, reader, X) :- X = 'Repository'(_), has_role(A, maintainer, X).
has_role(A, maintainer, X) :- X = 'Repository'(_), has_role(A, admin, X).
has_permission(A, read, X) :- X = 'Repository'(_), has_role(A, reader, X).
has_permission(A, push, X) :- X = 'Repository'(_), has_role(A, maintainer, X).
has_permission(A, delete, X) :- X = 'Repository'(_), has_role(A, admin, X).

% Issue
has_permission(A, read, X) :- X = 'Issue'(_), has_relation(X, repository, R), R = 'Repository'(_),
    has_permission(A, read, R).
has_permission(A, comment, X) :- X = 'Issue'(_), has_permission(A, read, X).
has_permission(A, close, X) :- X = 'Issue'(_), has_role(A, creator, X).
has_permission(A, close, X) :- X = 'Issue'(_), has_relation(X, repository, R), R = 'Repository'(_),
    has_role(A, maintainer, R).

ancestor(X, Y) :- parent(X, Y).
ancestor(X, Z) :- parent(X, Y), ancestor(Y, Z).
ancestor_left(X, Y) :- parent(X, Y).
ancestor_left(X, Z) :- ancestor_left(X, Y), parent(Y, Z).

odd_path(X, Y) :- parent(X, Y).
odd_path(X, Z) :- parent(X, Y), even_path(Y, Z).
even_path(X, Z) :- parent(X, Y), odd_path(Y, Z).

:- dynamic has_role_fact/3, has_relation_fact/3, parent/2.

% check(Goal, Expected): Expected is true, false, or values(Var, List), compared as sets.
passed(check(G, true)) :- once(G).
passed(check(G, false)) :- \+ G.
passed(check(G, values(X, Expected))) :- findall(X, G, Xs), sort(Xs, Ys), sort(Expected, Ys).

peak_kib(K) :-
    read_file_to_string('/proc/self/status', S, []),
    split_string(S, "\n", "", Lines),
    member(L, Lines), string_concat("VmHWM:", Rest, L), !,
    split_string(Rest, " \t", " \t", Parts), member(P, Parts), number_string(K, P), !.

% Loads the setup facts and runs the checks, timed together, as a test run adds the test's facts to its
% copy of the knowledge base and then runs the assertions.
run(Name) :-
    abolish_all_tables,
    get_time(T0),
    forall(setup_fact(F), assertz(F)),
    findall(C, check(C), Checks),
    aggregate_all(count, (member(C, Checks), passed(C)), Passed),
    get_time(T1),
    length(Checks, N),
    aggregate_all(count, setup_fact(_), Facts),
    Ms is (T1 - T0) * 1000,
    peak_kib(Peak),
    format("~w\t~w\t~w\t~w\t~3f\t~w~n", [Name, Facts, N, Passed, Ms, Peak]).
)";

std::string prolog_value(const Value& v) {
    struct {
        std::string operator()(long i) const { return std::to_string(i); }
        std::string operator()(const std::string& s) const { return fmt::format("'{}'", s); }
        std::string operator()(const Typed& t) const { return fmt::format("'{}'('{}')", t.cls, t.id); }
        std::string operator()(const Node& n) const { return fmt::format("n{}", n.id); }
    } render;
    return std::visit(render, v);
}

std::string prolog_args(const std::vector<Value>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i)
        out += fmt::format("{}{}", i ? ", " : "", prolog_value(args[i]));
    return out;
}

std::string prolog_program(const Workload& w) {
    std::string p = kPrologRules;
    p += "\n";
    for (const auto& f : w.facts) {
        const bool stored_only = f.predicate == "parent";
        p += fmt::format("setup_fact({}{}({})).\n", f.predicate, stored_only ? "" : "_fact",
                         prolog_args(f.args));
    }
    for (const auto& c : w.checks) {
        std::string call = c.predicate + "(";
        for (std::size_t i = 0; i < c.args.size(); ++i)
            call += fmt::format("{}{}", i ? ", " : "", c.args[i] ? prolog_value(*c.args[i]) : "V");
        call += ")";
        switch (c.kind) {
        case Check::Kind::Holds:
            p += fmt::format("check(check({}, true)).\n", call);
            break;
        case Check::Kind::Fails:
            p += fmt::format("check(check({}, false)).\n", call);
            break;
        case Check::Kind::Iff: {
            // The variable must be of the asserted type, as the query assertion's type test requires
            // (nodes are atoms).
            const bool nodes = !c.expected.empty() && std::holds_alternative<Node>(c.expected.front());
            const std::string type_test = nodes                     ? "atom(V)"
                                          : c.var_type == "Integer" ? "integer(V)"
                                          : c.var_type == "String"  ? "atom(V)"
                                          : c.var_type == "Boolean" ? "memberchk(V, [true, false])"
                                                                    : fmt::format("V = '{}'(_)", c.var_type);
            std::string list;
            for (std::size_t i = 0; i < c.expected.size(); ++i)
                list += fmt::format("{}{}", i ? ", " : "", prolog_value(c.expected[i]));
            p += fmt::format("check(check(({}, {}), values(V, [{}]))).\n", call, type_test, list);
            break;
        }
        }
    }
    p += fmt::format(":- initialization((run({}), halt), main).\n", w.name);
    return p;
}

// ---- Running -------------------------------------------------------------------------------------------

struct Options {
    std::size_t scale = 1;
    std::optional<std::string> only;
    std::optional<std::string> prolog_dir;
    bool tsv = false;
    std::size_t repeat = 1;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--tsv") {
            o.tsv = true;
        } else if (a == "--repeat" && i + 1 < argc) {
            o.repeat = std::max<long>(1, std::atol(argv[++i]));
        } else if ((a == "--only" || a == "--prolog") && i + 1 < argc) {
            (a == "--only" ? o.only : o.prolog_dir) = argv[++i];
        } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string_view::npos) {
            o.scale = std::max<long>(1, std::atol(argv[i]));
        } else {
            std::fprintf(stderr,
                         "usage: test_run_bench [scale] [--only NAME] [--tsv] [--repeat N] [--prolog DIR]\n");
            return std::nullopt;
        }
    }
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        return 2;
    }
    const std::size_t scale = options->scale;
    // The whole closure of the chain holds about n * n / 2 pairs, so the chain is the costliest shape at
    // equal fact counts unless each query closes only what it asks.
    const std::size_t chain = std::max<std::size_t>(2, 1000 / scale);
    const std::size_t tree = std::max<std::size_t>(2, 5000 / scale);
    std::vector<Workload> workloads;
    workloads.push_back(chain_workload("chain", "ancestor", chain));
    workloads.push_back(chain_workload("chain_left", "ancestor_left", chain));
    workloads.push_back(tree_workload("tree", "ancestor", tree, 50));
    workloads.push_back(tree_workload("tree_left", "ancestor_left", tree, 50));
    workloads.push_back(parity_workload(chain));
    workloads.push_back(roles_workload(std::max<std::size_t>(1, 200 / scale), 5));
    if (options->only) {
        std::erase_if(workloads, [&](const Workload& w) { return w.name != *options->only; });
        if (workloads.empty()) {
            std::fprintf(stderr, "no workload named %s (chain, chain_left, tree, tree_left, parity, roles)\n",
                         options->only->c_str());
            return 2;
        }
    }

    if (options->prolog_dir) {
        for (const auto& w : workloads) {
            const std::string path = fmt::format("{}/{}.pl", *options->prolog_dir, w.name);
            std::ofstream out(path);
            out << prolog_program(w);
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 2;
            }
        }
        return 0;
    }

    std::string policy = kRules;
    for (const auto& [name, rules] : kRelations) {
        if (std::any_of(workloads.begin(), workloads.end(),
                        [&](const Workload& w) { return std::ranges::count(w.rules, name) > 0; }))
            policy += rules;
    }
    for (const auto& w : workloads)
        policy += zarn_test(w);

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
    if (!options->tsv) {
        std::printf("%-40s %10.1f ms   peak rss %8ld KiB\n", "load policy with test blocks", load_ms,
                    peak_rss_kib());
    }

    auto tests = zarn.with_kb([](const KnowledgeBase& kb) { return kb.tests; });
    std::size_t total_assertions = 0;
    double total_ms = 0;
    int status = 0;
    for (const auto& test : tests) {
        double ms = 0;
        test_block::TestRun run;
        for (std::size_t k = 0; k < options->repeat; ++k) {
            start = std::chrono::steady_clock::now();
            run = zarn.run_test(test);
            const double once =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            ms = k == 0 ? once : std::min(ms, once);
        }
        std::size_t passed = 0;
        for (const auto& [assertion, outcome] : run) {
            passed += outcome.passed() ? 1 : 0;
        }
        if (passed != run.size()) {
            status = 1;
        }
        total_assertions += run.size();
        total_ms += ms;
        if (options->tsv) {
            std::printf("%s\t%zu\t%zu\t%zu\t%.3f\t%ld\n", fmt::format("{}", *test->name).c_str(),
                        test->facts.size(), run.size(), passed, ms, peak_rss_kib());
        } else {
            std::printf("%-40s %10.1f ms   %5zu/%zu passed   %10.1f assertions/s   peak rss %8ld KiB\n",
                        fmt::format("test \"{}\" ({} facts)", *test->name, test->facts.size()).c_str(), ms,
                        passed, run.size(), run.size() / (ms / 1000.0), peak_rss_kib());
        }
    }
    if (!options->tsv) {
        std::printf("%-40s %10.1f ms   %zu assertions   %10.1f assertions/s   peak rss %8ld KiB\n",
                    "all tests", total_ms, total_assertions, total_assertions / (total_ms / 1000.0),
                    peak_rss_kib());
    }
    return status;
}

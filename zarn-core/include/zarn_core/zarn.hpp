#pragma once

// The policy facade: load a policy, query it, run its tests and ask what it declares. It owns one
// knowledge base behind a reader-writer lock; long work (compiling copies, test runs, signatures) runs
// on private copies so the lock is held only while copying.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/diagnostic.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/signatures.hpp"
#include "zarn_core/test_block.hpp"

namespace zarn_core::qe::query {
struct QueryResult;
}

namespace zarn_core::zarn {

using zarn_ast::Ast;
using zarn_ast::Call;
using zarn_ast::Source;

// Which predicates the rules compiled by a load may fetch as stored facts: those the tests use, or every
// predicate but `allow`, as signatures need. The choice changes no diagnostic of the load. Every predicate
// but `allow` stays fetchable for later loads into the same facade: take it only for a facade loaded once.
enum class LoadFacts { Used, AllExceptAllow };

class Zarn {
public:
    // A facade over the empty knowledge base (built-in blocks only). Copies share the knowledge base.
    Zarn();

    // Parses, records, validates, rewrites, type-checks, loads tests and compiles; every problem of
    // the policy comes back in the list, in the order found.
    Diagnostics diagnostic_load(std::vector<Source> sources, LoadFacts facts = LoadFacts::Used) const;

    // Runs a query against `kb` when given (no lock), else against the facade's knowledge base.
    [[nodiscard]] std::expected<std::shared_ptr<const qe::query::QueryResult>, ZarnError>
    query(const Ast<Call>& term, const KnowledgeBase* kb, std::optional<std::size_t> first_limit,
          std::optional<std::size_t> second_limit) const;

    // Runs every assertion of `test` on a copy that holds the test's facts as rules: one outcome per
    // assertion, in order.
    [[nodiscard]] test_block::TestRun run_test(Ast<test_block::TestBlock> test) const;

    // Nothing when facts of `name` with these argument types are used by the policy, else why not.
    [[nodiscard]] std::optional<std::string> check_type(std::string_view name,
                                                        const std::vector<Type>& types) const;

    // Drops the record of how the policy uses each predicate, which only the checks of facts read
    // (`check_type` and the checks a load makes of test facts). In a large policy it is a tenth of the
    // knowledge base, held for nothing by a caller that checks no fact again, such as one that only wants
    // signatures. Afterwards every check answers as for a policy that uses no predicate, and the facts a
    // copy without rules may fetch are the relation predicates alone.
    void forget_use_types() const;

    // Drops the bodies of the rules once they are compiled for signatures (`LoadFacts::AllExceptAllow`):
    // queries and signatures read the compiled rules, and of the written ones only the names, parameters and
    // flags, save the built-in `allow` rules that a query copies in, which keep theirs. In a large policy of
    // resource blocks the bodies rewritten from the shorthand rules are a tenth of the knowledge base. Does
    // nothing to a knowledge base compiled otherwise. Afterwards nothing may compile the rules again: a load,
    // a test run or a compiled copy stops with an internal failure.
    void forget_rule_bodies() const;

    // A compiled copy that may fetch every predicate but `allow` as stored facts.
    [[nodiscard]] std::expected<KnowledgeBase, ZarnError> copy_of_kb_with_all_facts() const;
    // A compiled copy that fetches only predicates no rule defines (and the relation predicates).
    [[nodiscard]] std::expected<KnowledgeBase, ZarnError> copy_of_kb_with_all_facts_except_rules() const;

    // Fact signatures (every fact a rule needs, and every `declare`d signature) and query signatures, each
    // list in order and without repeats. A
    // rule whose query and its tables collect answers past `kSignatureAnswersBudget` (counted as
    // `qe::stream::AnswerBudget` does) fails the whole extraction. A knowledge base loaded with
    // `LoadFacts::AllExceptAllow` is read as it is; any other is read through `copy_of_kb_with_all_facts`.
    static constexpr std::size_t kSignatureAnswersBudget = 1'500'000;
    struct Signatures {
        qe::SignatureList facts;
        qe::SignatureList queries;
    };
    [[nodiscard]] std::expected<Signatures, ZarnError> signatures() const;

    // Runs `f` with the knowledge base under the read lock.
    template <class F> decltype(auto) with_kb(F&& f) const {
        std::shared_lock lock(shared_->lock);
        check_usable();
        return std::forward<F>(f)(std::as_const(shared_->kb));
    }

private:
    struct Shared {
        mutable std::shared_mutex lock;
        KnowledgeBase kb;
        // Set when an operation failed abnormally while writing; the knowledge base may be half-changed.
        bool poisoned = false;
        // Set when the last load compiled the rules, and with every predicate but `allow` as stored facts.
        bool compiled_with_all_facts = false;
        // Set by `forget_rule_bodies`: the written rules can no longer be compiled.
        bool rule_bodies_forgotten = false;
    };
    std::shared_ptr<Shared> shared_;

    // Stops with an internal failure when an earlier writer left the knowledge base unusable.
    void check_usable() const;
    // Stops with an internal failure when the rules were compiled for the last time.
    void check_compilable() const;
};

} // namespace zarn_core::zarn

namespace zarn_core {
using zarn::Zarn;
}

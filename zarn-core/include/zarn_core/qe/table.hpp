#pragma once
// Memo tables of rule calls: the table of one query, its entries, and the rule application that fills them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_core/qe/cache_key.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/rules.hpp"
#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe::rules {

// The hash a key's type list keeps for it, or, for a list not made for the key, one worked out from its
// texts. Deliberately not noexcept: hashed containers then keep each node's hash beside it (libstdc++ does
// so for hashers that may throw), so lookups, insertions and rehashes compare and place nodes without
// hashing their keys again.
struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const { return k.types.key_hash(k.name, k.rule_id); }
};

// The answers of one rule for one combination of argument types, expressed over `noms`.
struct CacheEntry {
    zarn_ast::SourceInfo source_info;
    std::vector<Nom> noms;
    // Shared between copies of the table until one of them changes it.
    CowVec<State> results;
    // "{table}.out0", "{table}.out1", …, one per parameter: the argument variables of each reference to
    // the table are renamed from these, sharing their texts. Made when a caller first refers to the table.
    std::shared_ptr<const std::vector<Nom>> out_names;
    bool recursive = false;
    bool in_progress = true;

    // A copy whose variables are all new: the same variable gets the same new variable throughout.
    CacheEntry fresh_copy() const;
};

// The memo table of one query: entries in the order they were created.
class Table {
public:
    using Entry = std::pair<CacheKey, CacheEntry>;

    CacheEntry* find(const CacheKey& key);
    const CacheEntry* find(const CacheKey& key) const;
    std::optional<std::size_t> position(const CacheKey& key) const;
    bool contains(const CacheKey& key) const { return position(key).has_value(); }
    // Appends; the key must be new.
    CacheEntry& append(CacheKey key, CacheEntry entry);
    // Keeps the entries for which `keep(key, entry)` holds, in order.
    template <class F> void retain(F&& keep) {
        std::erase_if(entries_, [&](Entry& e) { return !keep(std::as_const(e.first), e.second); });
        reindex();
    }
    // Keeps the entries whose positions `kept` marks, in order.
    void retain_at(const std::vector<bool>& kept);
    // Takes every entry out, leaving the table empty.
    std::vector<Entry> take();

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    std::vector<Entry>& entries() noexcept { return entries_; }
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

    // After the entries were changed in place (keys included).
    void reindex();

private:
    std::vector<Entry> entries_;
    // Positions by the hash of their keys. The keys live in `entries_` alone: appending or reindexing
    // copies no key (name, parameter and type lists) into the index.
    std::unordered_multimap<std::size_t, std::size_t> index_;
};

// One line per entry: "{call}{ (memoized)| (recursive)}: [{results}]\n".
std::string display(const Table& t);
// "[" results joined by ",\n" "]".
std::string display(const CacheEntry& e);
std::string debug(const Table& t);
std::string debug(const CacheEntry& e);

// The relation of a table: predicate `key.table_name()`, one typed or untyped wildcard per type.
std::shared_ptr<const zarn_ast::FactPattern> table_pattern(const CacheKey& key);

// Variables named "{table}.out0", "{table}.out1", … for the parameters of `key`.
std::shared_ptr<const std::vector<Nom>> table_out_names(const CacheKey& key);

// A hit gives a fresh copy of the entry (marking it recursive while it is being evaluated); a miss
// appends a new entry in progress and gives nothing.
std::optional<CacheEntry> get_or_create_table(Table& table, const CacheKey& key,
                                              const zarn_ast::SourceInfo& source_info);

// True when every answer of `entry` calls `key` (also when there is no answer).
bool all_results_call_key(const CacheEntry& entry, const CacheKey& key);

// Evaluated tables kept for later queries against the same knowledge base, such as the assertions of one
// test run. While one is alive (the innermost on its thread is active), a table whose evaluation reached
// no table older than itself is kept together with the tables it created; a later query that misses the
// same key takes copies of them instead of evaluating, provided it holds none of them yet and neither
// evaluation comes near the recursion limits: evaluating would have given the same tables.
class EvaluationReuse {
public:
    EvaluationReuse();
    ~EvaluationReuse();
    EvaluationReuse(const EvaluationReuse&) = delete;
    EvaluationReuse& operator=(const EvaluationReuse&) = delete;

    struct Unit {
        // The table first, then the tables created while it was evaluated, in creation order.
        std::vector<Table::Entry> entries;
        // How much deeper than its start the evaluation went.
        std::uint64_t depth = 0;
    };
    static EvaluationReuse* active();
    const Unit* find(const CacheKey& key) const;
    void keep(const CacheKey& key, Unit unit);

    // What later stages derive from the run's answers and keep for its other assertions: one object of
    // each type, made from `args` at first use and dropped with the run.
    template <class T, class... A> T& attachment(A&&... args) {
        auto& slot = attachments_[std::type_index(typeid(T))];
        if (!slot)
            slot = std::make_shared<T>(std::forward<A>(args)...);
        return *static_cast<T*>(slot.get());
    }

private:
    std::unordered_map<CacheKey, Unit, CacheKeyHash> units_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> attachments_;
    EvaluationReuse* previous_;
};

// The memo table behind the solver's QueryState: a Table under a lock.
class TableCache final : public MemoTable {
public:
    Answers apply_rule(State state, Vals args, std::shared_ptr<const CompiledRule> rule, QueryState qs,
                       const zarn_ast::SourceInfo& source_info) override;
    std::expected<std::optional<State>, RecursionLimitExceeded>
    step_table_call(State state, const std::vector<Nom>& vars, const GoalPtr& goal, QueryState qs,
                    const zarn_ast::SourceInfo& source_info) override;

    // The table itself, moved out under the lock once the solver is done with it; the cache is left empty.
    // Copying it instead would duplicate every key, parameter list and index node of a large query.
    Table take_table();

    mutable std::mutex mutex;
    Table table;
    // One per table being evaluated, innermost last: its position and the lowest position that its
    // evaluation reached.
    struct Evaluation {
        std::size_t position;
        std::size_t lowest;
    };
    std::vector<Evaluation> evaluations;
};

std::shared_ptr<TableCache> new_table_cache();

// ---- Rule application ----------------------------------------------------------------------------------

// One way to call a rule: the calling state narrowed to the types, one type (or none) per argument.
struct TypedItem {
    State state;
    std::vector<std::optional<Sym>> types;
};

// The call split by the types each parameter declares (or the type the caller knows of the argument).
std::vector<TypedItem> split_call_by_types(const CompiledRule& rule, const Vals& args, const State& state);
// The same, taking the calling state itself.
std::vector<TypedItem> split_call_by_types(const CompiledRule& rule, const Vals& args, State&& state);

struct EvaluatedTable {
    std::vector<Nom> noms;
    std::vector<State> states;
};
// Evaluates the rule for one type list; nothing when evaluation was cut off at the recursion limit.
std::optional<EvaluatedTable> evaluate_table(std::span<const std::optional<Sym>> types,
                                             const CompiledRule& rule, const QueryState& qs);

// The state with each variable unified with the value at its position, or nothing.
std::optional<State> unify_call_with_table(State state, const std::vector<Nom>& vars, const Vals& args);

// The states in which the call holds, lazily, one typed item at a time.
Answers apply_rule(State state, Vals args, std::shared_ptr<const CompiledRule> rule, QueryState qs,
                   const zarn_ast::SourceInfo& source_info);

// The negation step: the state unchanged when the negated goal has no answer, else with one negated
// subquery holding the answers; the error when evaluation was cut off.
std::expected<State, RecursionLimitExceeded> eval_negated_subquery(State state, const std::vector<Nom>& vars,
                                                                   const GoalPtr& goal, const QueryState& qs,
                                                                   const zarn_ast::SourceInfo& source_info);

// ---- Fresh variables -----------------------------------------------------------------------------------

// A copy of `goal` with every variable passed through `renaming`.
GoalPtr copy_goal(Renaming& renaming, const GoalPtr& goal);

struct BoundHead {
    std::optional<State> state;
    GoalPtr body;
};
// Binds fresh copies of the rule's parameters to `args` on `state` and copies the body through the same
// renaming.
BoundHead bind_head(const CompiledRule& rule, const Vals& args, State state);

} // namespace zarn_core::qe::rules

#pragma once
// The facts known when a policy is loaded, grouped into tables by predicate and argument types.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe {

using FactRow = std::vector<zarn_ast::terms::ConcreteValue>;

// Built by the rule compilation, then shared read-only by the knowledge base and running queries.
struct StaticFacts {
    // Predicate, then argument type list, to the table holding those rows.
    std::map<std::string, std::map<std::vector<std::string>, StaticFactTableId>> tables;
    // Per table: the rows in row order, without duplicates.
    std::vector<std::set<FactRow>> facts;
    // Per table: the same rows in order of first insertion.
    std::vector<std::vector<FactRow>> facts_ordered;
    // Per table: its shape, one typed argument per column.
    std::vector<std::shared_ptr<const zarn_ast::facts::FactPattern>> patterns;

    // Adds a row under `predicate`, creating its table on first use; a repeated row is dropped.
    void insert(std::string_view predicate, FactRow row);
    // The store's hash: stable across runs and processes.
    std::uint64_t compute_hash() const;
    // The rows of a table in first-insertion order. An id that names no table is a broken invariant.
    const std::vector<FactRow>& rows(StaticFactTableId id) const;
    // The same rows as engine values.
    const std::vector<Vals>& row_vals(StaticFactTableId id) const;
    // Positions (ascending) of the rows whose column `column` holds `value`; null when none does.
    const std::vector<std::uint32_t>* rows_with(StaticFactTableId id, std::size_t column,
                                                const zarn_ast::terms::ConcreteValue& value) const;

private:
    using ColumnIndex = std::unordered_map<zarn_ast::terms::ConcreteValue, std::vector<std::uint32_t>>;
    // A column's value index, made the first time a lookup needs it: most columns of most stores (a test
    // run's copy is compiled for a handful of queries) are never looked up by value. The store is shared
    // read-only between running queries, so the first lookup makes it under a once-flag. Rules compiled
    // from the facts look rows up while the store is still being filled: a row inserted after its
    // column's index was made is added to it.
    struct LazyColumn {
        std::once_flag made;
        std::atomic<bool> ready{false};
        ColumnIndex index;
    };
    // Per table: engine values of each row, and one value index per column.
    std::vector<std::vector<Vals>> vals_ordered_;
    std::vector<std::vector<std::unique_ptr<LazyColumn>>> columns_;
    // The table of the last row inserted: rows come in runs of one predicate and one shape.
    struct LastTable {
        std::string predicate;
        std::vector<std::string> types;
        std::size_t index = 0;
    };
    std::optional<LastTable> last_;
    // The table for `predicate` and the types of `row`, created when missing.
    std::size_t table_for(std::string_view predicate, const FactRow& row);
};

// StaticFacts { tables: {…}, facts: […], facts_ordered: […], patterns: […] }
std::string debug(const StaticFacts& sf);

// The type name that places a value in a table: a literal's class, "Integer", "String" or "Boolean".
std::string_view type_name_of(const zarn_ast::terms::ConcreteValue& v);

// The engine value of a ground value, and back (variables, parameters and the current time have none).
Val to_val(const zarn_ast::terms::ConcreteValue& v);
std::optional<zarn_ast::terms::ConcreteValue> to_concrete(const Val& v);

// One answer per row of the table whose values unify with `vars`, in first-insertion order.
std::vector<State> static_fact_states(State s, const std::vector<Nom>& vars, const StaticFacts& sf,
                                      StaticFactTableId table);
// The same answers, computed one at a time as they are pulled.
Answers static_fact_answers(State s, std::vector<Nom> vars, std::shared_ptr<const StaticFacts> sf,
                            StaticFactTableId table);
// The same for a `StaticFact` goal, whose variables are read from the goal instead of copied.
Answers static_fact_answers(State s, GoalPtr goal, std::shared_ptr<const StaticFacts> sf);

} // namespace zarn_core::qe

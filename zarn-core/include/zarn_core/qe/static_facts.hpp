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
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe {

using FactRow = std::vector<zarn_ast::terms::ConcreteValue>;

// The rows of a table whose column holds one value, in ascending order: `count` positions from `first`,
// each followed by `(*next)[position]`. No rows when the value is in no row.
struct RowsWith {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    const std::vector<std::uint32_t>* next = nullptr;
};

// The rows of the tables, kept once each as engine values, row after row in one list per table.
class FactTables {
public:
    FactTables();
    FactTables(FactTables&&) noexcept;
    FactTables& operator=(FactTables&&) noexcept;
    ~FactTables();

    std::size_t size() const { return tables_.size(); }
    bool empty() const { return tables_.empty(); }
    // A table's rows in row order, without duplicates. Only the hash and the debug form read rows in
    // this order, so the list is made when first asked for.
    const std::vector<FactRow>& operator[](std::size_t table) const;

private:
    friend struct StaticFacts;
    struct Table;
    std::vector<std::unique_ptr<Table>> tables_;
};

// Built by the rule compilation, then shared read-only by the knowledge base and running queries.
struct StaticFacts {
    // Predicate, then argument type list, to the table holding those rows.
    std::map<std::string, std::map<std::vector<std::string>, StaticFactTableId>> tables;
    // Per table: its rows.
    FactTables facts;
    // Per table: its shape, one typed argument per column.
    std::vector<std::shared_ptr<const zarn_ast::facts::FactPattern>> patterns;

    // Adds a row under `predicate`, creating its table on first use; a repeated row is dropped.
    void insert(std::string_view predicate, FactRow row);
    // The same for a row of ground syntax values (numbers, texts, booleans and literals; never a variable or
    // the current time), read in place: a text equal to the one in the previous row is not copied at all.
    void insert_values(std::string_view predicate, std::span<const zarn_ast::Value* const> row);
    // The store's hash: stable across runs and processes.
    std::uint64_t compute_hash() const;
    // The rows of a table in first-insertion order, made when first asked for. An id that names no table
    // is a broken invariant.
    const std::vector<FactRow>& rows(StaticFactTableId id) const;
    // How many rows a table holds, and how many columns.
    std::size_t row_count(StaticFactTableId id) const;
    std::size_t column_count(StaticFactTableId id) const;
    // Row `pos` of a table as engine values, `column_count` of them.
    const Val* row_vals(StaticFactTableId id, std::size_t pos) const;
    // The rows whose column `column` holds `value`.
    RowsWith rows_with(StaticFactTableId id, std::size_t column,
                       const zarn_ast::terms::ConcreteValue& value) const;
    // The same for a ground engine value (a number, boolean, string or literal).
    RowsWith rows_with(StaticFactTableId id, std::size_t column, const Val& value) const;

private:
    // The tables of the last rows inserted: rows come in runs of a few predicates and shapes (a relation
    // between two pairs of types alternating, say).
    struct RecentTable {
        std::string predicate;
        // Per column: the kind of value, and a literal's tag; they decide the column's type name.
        std::vector<std::pair<zarn_ast::terms::ConcreteValue::Kind, zarn_ast::terms::Symbol>> kinds;
        std::size_t index = 0;
    };
    static constexpr std::size_t kRecentTables = 4;
    std::vector<RecentTable> recent_;
    std::size_t next_recent_ = 0;
    // The table for `predicate` and the types of `row`, created when missing.
    // `Row` gives the values of a row by position (`FactRow`, or syntax values).
    template <class Row> std::size_t table_for(std::string_view predicate, const Row& row);
    template <class Row> void insert_row(std::string_view predicate, Row& row);
    const FactTables::Table& table(StaticFactTableId id) const;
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
// The same for a `StaticFact` goal, whose arguments (variables or constants) are read from the goal instead
// of copied; a bound argument's value is compared with the row's and left as it is.
Answers static_fact_answers(State s, GoalPtr goal, std::shared_ptr<const StaticFacts> sf);

} // namespace zarn_core::qe

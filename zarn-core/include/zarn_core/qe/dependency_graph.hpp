#pragma once
// Ordering the memo tables of a result by what they call, and the recursion shapes a plan cannot express.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe::rules {

using DependencyGraph = std::map<CacheKey, std::set<CacheKey>>;

// Drops the states of each negated subquery that contradict what the state binds the shared variables
// to, and the negated subqueries left without states.
void simplify_negated_subqueries(State& state);
void simplify_table_negations(Table& table);

// Each entry's edges: the tables its answers call, without itself.
DependencyGraph dependency_graph(const Table& table);

// Orders the table so that every entry follows the entries it calls, keeping only what the roots reach;
// the message when two tables call each other.
std::optional<std::string> check_mutual_recursion(Table& table, const std::set<CacheKey>& roots);
// The message when an answer calls its own table twice.
std::optional<std::string> check_nonlinear_recursion(const Table& table);
// The message when a table negates a call of itself.
std::optional<std::string> check_recursive_negation(const Table& table);

} // namespace zarn_core::qe::rules

#pragma once
// Turning the evaluated states of a query, and its memo tables, into relational plans.

#include <expected>
#include <optional>
#include <vector>

#include "zarn_core/bindings.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/qe/query.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe::reify {

using bindings::ReificationError;

// The distinct plans of a query's states, first occurrence first, and its reified memo tables.
struct Reified {
    std::vector<bindings::Bindings> plans;
    bindings::Tables tables;
};

// Every memo table, then every state; the first error ends it.
std::expected<Reified, ZarnError> reify_tables(query::QueryResult result);
// The same, leaving out each state that cannot be reified; a failure among the memo tables leaves the
// tables empty. Never fails.
Reified reify_tables_skipping_errors(query::QueryResult result);

// The plan of one state, reporting the values of `noms`; nothing when the state's comparisons of known
// values are false.
std::expected<std::optional<bindings::Bindings>, ReificationError> reify_state(const std::vector<Nom>& noms,
                                                                               State state);

// One memo-table entry: its answers split into base cases and cases that call the table again.
std::expected<bindings::Table, ZarnError> reify_table(const rules::CacheKey& key,
                                                      const rules::CacheEntry& entry);

// The operand of a known engine value. A variable is an internal error.
bindings::Operand concrete_val_to_operand(const Val& v);

} // namespace zarn_core::qe::reify

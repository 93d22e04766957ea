// SQL statement checks without a database, and SQL type names.

#include <gtest/gtest.h>

#include <string>

#include "data_bindings/sql_val.hpp"
#include "data_bindings/validated.hpp"

namespace {

using namespace data_bindings::sql_val;

// Parses a key for the checks below. The key has to be a valid one: the expectation records a
// failure but does not return, and the result is dereferenced right after it.
api::types::VariableFact fact(const std::string& key) {
    auto f = data_bindings::fact_from_pretty_str(key);
    EXPECT_TRUE(f.has_value()) << key;
    return *f;
}

// Runs the statement check for one key and gives "ok" or the full reason. No connection is
// involved; the outcome depends on the key and the SQL text alone.
std::string check(const std::string& key, const std::string& sql) {
    auto r = validate_sql(fact(key), sql);
    return r ? std::string("ok") : r.error().to_string();
}

// The struct sits in an unnamed namespace, so it does not clash with the different `Case` that the
// reader's tests define.
struct Case {
    const char* key;
    const char* sql;
    const char* expected;
};

// The rows also fix which reason wins when several apply. `SELECT * FROM t ORDER BY a DESC, b` is
// refused for its ORDER BY and not for the wildcard, and `SELECT * FROM t` for the wildcard and
// not for its column count.
TEST(ValidateSql, AcceptsOrRefusesWithTheReason) {
    // Two `_` arguments, so a query must return two columns. Arguments with a fixed value need no
    // column: `f(User:_, String:admin)` is satisfied by one, and `f(User:alice)` expects none.
    const char* two = "f(User:_, Org:_)";
    // Forbidden clauses are also found inside WITH and subqueries, one line for each, while an
    // ORDER BY within an aggregate or a window is let through. Wildcards matter just in the outer
    // select lists, where they would hide the column count; `b * 2` is a multiplication. Each side
    // of a UNION, EXCEPT or INTERSECT is checked by itself. Quoted statements are printed with
    // normalised spacing, so `SELECT *\n  FROM   t` comes back on one line.
    const Case cases[] = {
        {two, "SELECT a, b FROM t", "ok"},
        {two, "SELECT a, b FROM t;", "ok"},
        {two, "  SELECT a, b FROM t ;  ", "ok"},
        {"f(User:_)", "SELECT a, b FROM t",
         "Fact contains 1 variable, but query returns 2 columns.\nQuery results must map 1-to-1 to fact "
         "variables."},
        {"f(User:_, String:admin)", "SELECT a FROM t", "ok"},
        {two, "SELECT * FROM t", "Query should not select a wildcard `*`. Got `SELECT * FROM t`"},
        {two, "SELECT t.* FROM t", "Query should not select a wildcard `*`. Got `SELECT t.* FROM t`"},
        {two, "SELECT a, * FROM t LIMIT 3",
         "Query should not select a wildcard `*`. Got `SELECT a, * FROM t`"},
        {two, "SELECT a, b * 2 FROM t", "ok"},
        {two, "SELECT a, b FROM (SELECT * FROM t) s WHERE a IN (SELECT * FROM u)", "ok"},
        {two, "SELECT a, b FROM t ORDER BY a", "This SQL is not allowed:  ORDER BY a\n"},
        {two, "SELECT * FROM t ORDER BY a DESC, b", "This SQL is not allowed:  ORDER BY a DESC, b\n"},
        {two, "SELECT a, b FROM t LIMIT 5", "ok"},
        {two, "SELECT a, b FROM t LIMIT 5 OFFSET 2", "This SQL is not allowed:  OFFSET 2\n"},
        {two, "SELECT a, b FROM t FETCH FIRST 5 ROWS ONLY",
         "This SQL is not allowed:  FETCH FIRST 5 ROWS ONLY\n"},
        {two, "SELECT a, b FROM t FOR UPDATE", "This SQL is not allowed:  FOR UPDATE\n"},
        {two, "SELECT a, b FROM t FOR SHARE NOWAIT", "This SQL is not allowed:  FOR SHARE NOWAIT\n"},
        {two, "WITH x AS (SELECT a FROM t ORDER BY a) SELECT a, b FROM x",
         "This SQL is not allowed:  ORDER BY a\n"},
        {two, "SELECT a, b FROM (SELECT a, b FROM t OFFSET 1) s WHERE a = (SELECT 1 ORDER BY 1)",
         "This SQL is not allowed:  OFFSET 1\nThis SQL is not allowed:  ORDER BY 1\n"},
        {two, "SELECT a, b, string_agg(c, ',' ORDER BY c) OVER (ORDER BY a) FROM t",
         "Fact contains 2 variables, but query returns 3 columns.\nQuery results must map 1-to-1 to fact "
         "variables."},
        {two, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x",
         "This SQL is not allowed: INSERT INTO t SELECT * FROM x\n"},
        {two, "WITH x AS (SELECT 1) UPDATE t SET a = 1", "This SQL is not allowed: UPDATE t SET a = 1\n"},
        {two, "WITH d AS (DELETE FROM t RETURNING a, b) SELECT a, b FROM d",
         "This SQL is not allowed: DELETE FROM t RETURNING a, b\n"},
        {two, "DELETE FROM t", "Expected a query. Got `DELETE FROM t`"},
        {two, "INSERT INTO t VALUES (1)", "Expected a query. Got `INSERT INTO t VALUES (1)`"},
        {two, "CREATE TABLE t (a int)", "Expected a query. Got `CREATE TABLE t (a int)`"},
        {two, "EXPLAIN SELECT a, b FROM t", "Expected a query. Got `EXPLAIN SELECT a, b FROM t`"},
        {two, "(SELECT a, b FROM t)", "Expected a query. Got `(SELECT a, b FROM t)`"},
        {two, "VALUES (1, 2)", "Expected a query. Got `VALUES (1, 2)`"},
        {two, "TABLE t", "Expected a query. Got `TABLE t`"},
        {two, "SELECT a, b FROM t UNION (SELECT a, b FROM u)",
         "Expected a query. Got `(SELECT a, b FROM u)`"},
        {two, "SELECT a, b FROM t UNION ALL SELECT c, d FROM u", "ok"},
        {two, "SELECT a, b FROM t EXCEPT SELECT c FROM u",
         "Fact contains 2 variables, but query returns 1 column.\nQuery results must map 1-to-1 to fact "
         "variables."},
        {two, "SELECT a, b FROM t INTERSECT SELECT * FROM u",
         "Query should not select a wildcard `*`. Got `SELECT * FROM u`"},
        {two, "SELECT a,\n   b\n  FROM t -- note\n WHERE c = 'x  y'", "ok"},
        {two, "SELECT *\n  FROM   t", "Query should not select a wildcard `*`. Got `SELECT * FROM t`"},
        {two, "", "Query must have only one statement in config"},
        {two, ";", "Query must have only one statement in config"},
        {two, "SELECT 1; SELECT 2", "Query must have only one statement in config"},
        {two, "SELEC a", "syntax error at or near \"SELEC\""},
        {two, "SELECT a, b FROM t LIMIT 1, 2", "LIMIT #,# syntax is not supported"},
        {"f(User:alice)", "SELECT a FROM t",
         "Fact contains 0 variables, but query returns 1 column.\nQuery results must map 1-to-1 to fact "
         "variables."},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows each row that fails,
    // identified by its SQL.
    for (const Case& c : cases)
        EXPECT_EQ(check(c.key, c.sql), c.expected) << c.sql;
}

TEST(ValidateSql, StripsOneTrailingSemicolonForWrapping) {
    // The blanks around the semicolon go with it. Left in place, it would end the statement in the
    // middle of the text wrapped around it.
    EXPECT_EQ(strip_trailing_semicolon("SELECT 1 ;\n"), "SELECT 1");
    EXPECT_EQ(strip_trailing_semicolon("SELECT 1"), "SELECT 1");
    // This semicolon belongs to a string literal. The text ends with a quote, so nothing is cut.
    EXPECT_EQ(strip_trailing_semicolon("SELECT ';'"), "SELECT ';'");
}

// A type has a display name and a category, and different names can share a category. Recognised
// names are put in upper case, while an unknown one such as my_enum keeps its spelling and serves
// as its own category.
TEST(SqlType, ParsesOneTypeNameWithItsCategory) {
    struct TypeCase {
        const char* text;
        const char* name;
        const char* category;
    };
    // Precision and length stay in the name but not in the category: `numeric(10, 2)` is named
    // NUMERIC(10,2) and falls under NUMERIC. INTEGER and BIGINT also fall under NUMERIC, whereas
    // INT, INT4 and DECIMAL each form a category of their own. An array does not join its
    // element's category.
    const TypeCase cases[] = {
        {"INTEGER", "INTEGER", "NUMERIC"},
        {"integer", "INTEGER", "NUMERIC"},
        {"bigint", "BIGINT", "NUMERIC"},
        {"numeric(10, 2)", "NUMERIC(10,2)", "NUMERIC"},
        {"INT", "INT", "INT"},
        {"int4", "INT4", "INT4"},
        {"decimal", "DECIMAL", "DECIMAL"},
        {"character varying", "CHARACTER VARYING", "TEXT"},
        {"varchar(255)", "VARCHAR(255)", "TEXT"},
        {"text", "TEXT", "TEXT"},
        {"bool", "BOOL", "BOOLEAN"},
        {"Boolean", "BOOLEAN", "BOOLEAN"},
        {"uuid", "UUID", "UUID"},
        {"text[]", "TEXT[]", "TEXT[]"},
        {"double precision", "DOUBLE PRECISION", "DOUBLE PRECISION"},
        {"my_enum", "my_enum", "my_enum"},
    };
    for (const TypeCase& c : cases) {
        auto t = SqlType::from_str(c.text);
        // The streamed part runs just when the assertion fails, so error() is not called on a
        // parsed type.
        ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
        EXPECT_EQ(t->name, c.name) << c.text;
        EXPECT_EQ(t->category.to_string(), c.category) << c.text;
    }
    // A valid type at the start is not enough; the whole text has to be one type name, and
    // whatever follows it causes a refusal.
    for (const char* bad : {"integer foo", "", "int) FROM t --", "int); DROP TABLE t; SELECT (1", "x y z"})
        EXPECT_FALSE(SqlType::from_str(bad).has_value()) << bad;
}

} // namespace

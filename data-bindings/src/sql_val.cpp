/*
 * Checks the SQL queries bound to facts, and parses and classifies SQL type names. Text goes
 * through two tools of libpg_query: the parser decides whether it is valid and what kind of
 * statement it is, and the scanner supplies tokens from which Query finds clauses, subqueries, set
 * operators and select lists. Brackets are paired once in scan(), and the later steps hop over
 * whole groups by those pairs, so they see one nesting level at a time. validate_sql() returns the
 * first kind of problem it meets as a SqlRejectReason, and SqlType::from_str() tries a type name
 * inside a cast.
 */
#include "data_bindings/sql_val.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/core.h>
#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include "api/json.hpp"

namespace data_bindings::sql_val {

namespace {

// A piece of the scanned text, where start and end are a half-open byte range into it. The
// original spelling is read back through that range.
struct Token {
    std::size_t start = 0;
    std::size_t end = 0;
    bool keyword = false;
    bool word = false; // a keyword, identifier or number: needs a blank before another word
    std::string upper; // keywords and identifiers upper-cased; other tokens as written
};

// What scan() found. A non-empty error means that tokens and match are empty; otherwise both have
// the same length and share their indexes.
struct Scan {
    std::vector<Token> tokens;
    std::vector<std::size_t> match; // '(' and '[' to their closing token, else the token itself
    std::string error;
};

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values, which bytes above 7F can be.
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

Scan scan(const std::string& text) {
    Scan out;
    PgQueryScanResult result = pg_query_scan(text.c_str());
    if (result.error) {
        // The message is copied before the result that owns it is freed.
        out.error = result.error->message ? result.error->message : "syntax error";
        pg_query_free_scan_result(result);
        return out;
    }
    PgQuery__ScanResult* unpacked = pg_query__scan_result__unpack(
        nullptr, result.pbuf.len, reinterpret_cast<const uint8_t*>(result.pbuf.data));
    if (unpacked == nullptr) {
        pg_query_free_scan_result(result);
        out.error = "could not read the scanner's tokens";
        return out;
    }
    for (std::size_t i = 0; i < unpacked->n_tokens; ++i) {
        const PgQuery__ScanToken* t = unpacked->tokens[i];
        // Comments are dropped here, so token indexes count only what matters to the syntax.
        // render() still shows a blank where a comment stood.
        if (t->token == PG_QUERY__TOKEN__SQL_COMMENT || t->token == PG_QUERY__TOKEN__C_COMMENT)
            continue;
        Token token;
        token.start = static_cast<std::size_t>(t->start);
        token.end = std::min(static_cast<std::size_t>(t->end), text.size());
        const std::string_view spelled = std::string_view(text).substr(token.start, token.end - token.start);
        token.keyword = t->keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD;
        token.word = token.keyword || t->token == PG_QUERY__TOKEN__IDENT ||
                     t->token == PG_QUERY__TOKEN__ICONST || t->token == PG_QUERY__TOKEN__FCONST ||
                     t->token == PG_QUERY__TOKEN__PARAM;
        token.upper =
            token.keyword || t->token == PG_QUERY__TOKEN__IDENT ? upper(spelled) : std::string(spelled);
        // A quoted identifier keeps its quotes and its case, so a column named "from" never
        // compares equal to the keyword FROM.
        if (t->token == PG_QUERY__TOKEN__IDENT && !spelled.empty() && spelled.front() == '"')
            token.upper = std::string(spelled);
        out.tokens.push_back(std::move(token));
    }
    pg_query__scan_result__free_unpacked(unpacked, nullptr);
    pg_query_free_scan_result(result);

    out.match.resize(out.tokens.size());
    // Indexes of the brackets still open. In `f ( a , b )` the tokens are numbered 0 to 5, so
    // match[1] becomes 5 and match[5] becomes 1. String literals keep their quotes in `upper`, so
    // a bracket inside one is not counted.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < out.tokens.size(); ++i) {
        // A bracket that never finds its partner stays matched to itself, which next(),
        // starts_query() and groups() all allow for.
        out.match[i] = i;
        const std::string& u = out.tokens[i].upper;
        if (u == "(" || u == "[") {
            open.push_back(i);
        } else if ((u == ")" || u == "]") && !open.empty()) {
            out.match[open.back()] = i;
            out.match[i] = open.back();
            open.pop_back();
        }
    }
    return out;
}

// What parse() learns about a text. kind stays empty unless count is 1, and lone_cast is filled in
// only when the caller asks for the tree.
struct Statement {
    std::size_t count = 0;
    std::string kind;       // "SelectStmt", "InsertStmt", ...
    bool with = false;      // a WITH list before a data change
    bool lone_cast = false; // SELECT CAST(NULL AS t) and nothing else
};

// Reads the statement count, the first statement's kind and its top-level keys from the parser's JSON
// without building a tree: a query's tree is far larger than what is asked of it.
// Reads the first statement's kind and, for a data change, whether a WITH list leads it, from the
// parser's JSON without building a tree; a SELECT's reading stops at its kind.
class StatementSax : public api::json::Tree::json_sax_t {
public:
    explicit StatementSax(Statement& out) : out_(out) {}

    bool stopped() const { return stopped_; }

    // The parser's JSON has the shape {"stmts": [{"stmt": {"SelectStmt": {...}}}]}. Counting each
    // object and array as a level, the kind is the key at depth 4 and the statement's own fields
    // are the keys at depth 5. A `withClause` of a nested query lies deeper and is not taken for
    // the statement's own.
    bool key(string_t& k) override {
        if (depth_ == 4 && out_.kind.empty()) {
            out_.kind = k;
            if (k != "InsertStmt" && k != "UpdateStmt")
                return stop();
        }
        if (depth_ == 5 && k == "withClause") {
            out_.with = true;
            return stop();
        }
        return true;
    }
    bool start_object(std::size_t) override {
        ++depth_;
        return true;
    }
    // Closing the object that holds the kind brings the depth to 3, so the first statement is over
    // and the rest need not be read.
    bool end_object() override {
        --depth_;
        return depth_ >= 4 || out_.kind.empty() || stop();
    }
    bool start_array(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Returning false from a handler makes the JSON reader give up, and sax_parse() then reports
    // failure. stopped_ lets parse() tell this deliberate end from a real parse error.
    bool stop() {
        stopped_ = true;
        return false;
    }

    Statement& out_;
    int depth_ = 0;
    bool stopped_ = false;
};

// Counts the statements first and goes on only if there is exactly one. Any other count comes back
// as a success with an empty kind, so callers must look at count before they trust the rest.
// want_tree also builds the full JSON tree to fill in lone_cast.
std::expected<Statement, std::string> parse(const std::string& text, bool want_tree = false) {
    Statement out;
    {
        PgQuerySplitResult split = pg_query_split_with_parser(text.c_str());
        if (split.error) {
            std::string message = split.error->message ? split.error->message : "syntax error";
            pg_query_free_split_result(split);
            return std::unexpected(std::move(message));
        }
        out.count = static_cast<std::size_t>(std::max(split.n_stmts, 0));
        pg_query_free_split_result(split);
    }
    // Only whitespace and comments between semicolons still count as a statement for the splitter.
    if (out.count != 1)
        return out;
    PgQueryParseResult result = pg_query_parse(text.c_str());
    if (result.error) {
        std::string message = result.error->message ? result.error->message : "syntax error";
        pg_query_free_parse_result(result);
        return std::unexpected(std::move(message));
    }
    // A view into memory owned by `result`, so the result is freed only after both JSON readers
    // are done with it. A null tree becomes empty text, which fails to parse.
    const std::string_view json(result.parse_tree ? result.parse_tree : "");
    StatementSax sax(out);
    const bool ok = api::json::Tree::sax_parse(json.begin(), json.end(), &sax) || sax.stopped();
    if (ok && want_tree && out.kind == "SelectStmt") {
        // The type check of SELECT CAST(NULL AS t): one target that is a cast, nothing else.
        try {
            const api::json::Tree tree = api::json::Tree::parse(json);
            out.count = tree["stmts"].size();
            const auto& select = tree["stmts"][0]["stmt"]["SelectStmt"];
            bool shaped = true;
            // Any other key, such as one for a FROM or WHERE clause, means that the text held more
            // than a bare select list.
            for (const auto& [key, value] : select.items())
                shaped = shaped && (key == "targetList" || key == "limitOption" || key == "op");
            shaped = shaped && select.contains("targetList") && select["targetList"].size() == 1;
            if (shaped) {
                const auto& target = select["targetList"][0];
                shaped = target.contains("ResTarget") && target["ResTarget"].contains("val") &&
                         target["ResTarget"]["val"].contains("TypeCast");
            }
            out.lone_cast = shaped;
        } catch (const std::exception&) {
            out.lone_cast = false;
        }
    }
    pg_query_free_parse_result(result);
    if (!ok)
        return std::unexpected(std::string("could not read the parse tree"));
    return out;
}

// Answers questions about the token list by index ranges [a, b). It keeps references only, so the
// text and the Scan must outlive it, and the Scan must come from that same text.
class Query {
public:
    Query(const std::string& text, const Scan& scan) : text_(text), t_(scan.tokens), match_(scan.match) {}

    const Token& tok(std::size_t i) const { return t_[i]; }
    // An index past the last token gives false, so callers can look ahead without checking the end
    // themselves.
    bool is(std::size_t i, std::string_view u) const { return i < t_.size() && t_[i].upper == u; }
    // The next token at the same depth.
    std::size_t next(std::size_t i) const { return (is(i, "(") || is(i, "[")) ? match_[i] + 1 : i + 1; }

    // Tokens as written, with each gap of blanks or comments folded into one blank.
    std::string render(std::size_t a, std::size_t b) const {
        std::string out;
        for (std::size_t i = a; i < b; ++i) {
            if (i > a && t_[i].start > t_[i - 1].end)
                out += ' ';
            out.append(text_, t_[i].start, t_[i].end - t_[i].start);
        }
        return out;
    }

    // Sees through extra brackets, so `((SELECT 1))` starts a query. For an unclosed bracket
    // match_[i] is i, which makes the inner range empty and the answer false.
    bool starts_query(std::size_t i, std::size_t end) const {
        if (i >= end)
            return false;
        static constexpr std::string_view kStarts[] = {"SELECT", "WITH",   "VALUES", "TABLE",
                                                       "INSERT", "UPDATE", "DELETE"};
        for (std::string_view k : kStarts)
            if (t_[i].keyword && t_[i].upper == k)
                return true;
        return is(i, "(") && starts_query(i + 1, match_[i]);
    }

    // ORDER and FETCH need their second word to count. Callers step with next(), so the FOR in
    // `substring(a FOR 2)` or the ORDER BY in `OVER (ORDER BY b)` is inside a group and never gets
    // here.
    bool clause_start(std::size_t i, std::size_t end) const {
        if (i >= end || !t_[i].keyword)
            return false;
        const std::string& u = t_[i].upper;
        if (u == "ORDER")
            return is(i + 1, "BY");
        if (u == "FETCH")
            return is(i + 1, "FIRST") || is(i + 1, "NEXT");
        return u == "LIMIT" || u == "OFFSET" || u == "FOR";
    }

    // One query level split up: [body_begin, body_end) leaves out the WITH list and the trailing
    // clauses. `clauses` holds the rendered trailing clauses, or the whole statement as body for a
    // data change.
    struct Node {
        std::size_t body_begin = 0;
        std::size_t body_end = 0;
        bool data_change = false;
        InvalidQuery clauses;
    };

    // Splits a single level without going into brackets. In `WITH x AS (SELECT 1) SELECT a FROM x
    // ORDER BY a, b` the body starts at the second SELECT and ends before ORDER, and order_by
    // becomes {a, b}. The range must hold one whole query, as walk() and validate_sql() pass it.
    Node node(std::size_t begin, std::size_t end) const {
        Node n;
        std::size_t i = begin;
        if (is(i, "WITH")) {
            ++i;
            if (is(i, "RECURSIVE"))
                ++i;
            while (i < end) {
                // name [(columns)] AS [NOT] [MATERIALIZED] (query) [SEARCH ...] [CYCLE ...]
                ++i;
                if (is(i, "("))
                    i = next(i);
                if (is(i, "AS"))
                    ++i;
                if (is(i, "NOT"))
                    ++i;
                if (is(i, "MATERIALIZED"))
                    ++i;
                if (is(i, "("))
                    i = next(i);
                // Skips whatever may follow the named query, such as SEARCH or CYCLE, until a
                // comma brings the next name or the main query starts.
                while (i < end && !is(i, ",") && !(starts_query(i, end)))
                    i = next(i);
                if (is(i, ","))
                    ++i;
                else
                    break;
            }
        }
        n.body_begin = i;
        // A data change isn't split any further: everything up to the end is its body, kept for
        // the error message.
        if (i < end && t_[i].keyword && (is(i, "INSERT") || is(i, "UPDATE") || is(i, "DELETE"))) {
            n.data_change = true;
            n.body_end = end;
            n.clauses.body = render(i, end);
            return n;
        }
        while (i < end && !clause_start(i, end))
            i = next(i);
        n.body_end = i;
        while (i < end) {
            std::size_t j = next(i);
            // Steps over BY, so that the search for the next clause begins at the first sort item.
            if (is(i, "ORDER"))
                j = i + 2;
            while (j < end && !clause_start(j, end))
                j = next(j);
            if (is(i, "ORDER")) {
                std::size_t item = i + 2;
                // Runs up to and including j, which acts as a closing comma to flush the last
                // item. For `a, b` the comma pushes a, and k == j pushes b. Commas inside brackets
                // are passed over by next(), so `f(a, b)` stays one item.
                for (std::size_t k = item; k <= j; k = k < j ? next(k) : j + 1) {
                    if (k == j || is(k, ",")) {
                        if (k > item)
                            n.clauses.order_by.push_back(render(item, k));
                        item = k + 1;
                    }
                }
            } else if (is(i, "OFFSET")) {
                n.clauses.offset = render(i, j);
            } else if (is(i, "FETCH")) {
                // LIMIT has no branch here: it ends the clause before it but is not recorded, so a
                // query whose only trailing clause is a LIMIT is not reported.
                n.clauses.fetch = render(i, j);
            } else if (is(i, "FOR")) {
                n.clauses.locks.push_back(render(i, j));
            }
            i = j;
        }
        return n;
    }

    // Every query node, depth first in the order of the text.
    void walk(std::size_t begin, std::size_t end, std::vector<InvalidQuery>& out) const {
        Node n = node(begin, end);
        if (n.data_change) {
            InvalidQuery q;
            q.body = n.clauses.body;
            out.push_back(std::move(q));
        } else if (!n.clauses.order_by.empty() || n.clauses.offset || n.clauses.fetch ||
                   !n.clauses.locks.empty()) {
            InvalidQuery q = n.clauses;
            q.body.reset();
            out.push_back(std::move(q));
        }
        groups(begin, end, out);
    }

    // Looks for queries inside brackets, including those of the WITH list. A group that isn't a
    // query is searched for deeper ones but not reported itself, so the ORDER BY in `array_agg(a
    // ORDER BY b)` is accepted.
    void groups(std::size_t begin, std::size_t end, std::vector<InvalidQuery>& out) const {
        for (std::size_t i = begin; i < end; i = next(i)) {
            if (!is(i, "(") && !is(i, "["))
                continue;
            const std::size_t close = match_[i];
            // An unclosed bracket is matched to itself and has no inside to search.
            if (close == i)
                continue;
            if (is(i, "(") && starts_query(i + 1, close))
                walk(i + 1, close, out);
            else
                groups(i + 1, close, out);
        }
    }

    std::size_t size() const { return t_.size(); }

private:
    const std::string& text_;
    const std::vector<Token>& t_;
    const std::vector<std::size_t>& match_;
};

bool is_set_operator(const Query& q, std::size_t i) {
    return q.tok(i).keyword && (q.is(i, "UNION") || q.is(i, "EXCEPT") || q.is(i, "INTERSECT"));
}

struct Operand {
    std::size_t begin;
    std::size_t end;
};

// Cuts a query body at its set operators on this level. `SELECT a UNION ALL SELECT b` has six
// tokens and gives the ranges [0, 2) and [4, 6), with ALL left out. A body without set operators
// gives one operand covering it all, so the result is never empty.
std::vector<Operand> operands(const Query& q, std::size_t begin, std::size_t end) {
    std::vector<Operand> out;
    std::size_t start = begin;
    for (std::size_t i = begin; i < end; i = q.next(i)) {
        if (!is_set_operator(q, i))
            continue;
        out.push_back({start, i});
        start = i + 1;
        if (q.is(start, "ALL") || q.is(start, "DISTINCT"))
            ++start;
    }
    out.push_back({start, end});
    return out;
}

// The select list of a SELECT operand: its items' token ranges.
std::vector<Operand> select_items(const Query& q, Operand op) {
    // Relies on the operand starting with SELECT, which validate_sql() checks first. ALL, DISTINCT
    // and DISTINCT ON (...) are passed over because they are not part of the first item.
    std::size_t i = op.begin + 1;
    if (q.is(i, "ALL")) {
        ++i;
    } else if (q.is(i, "DISTINCT")) {
        ++i;
        if (q.is(i, "ON")) {
            ++i;
            i = q.next(i);
        }
    }
    static constexpr std::string_view kEnds[] = {"FROM", "INTO", "WHERE", "GROUP", "HAVING", "WINDOW"};
    // The list ends at the first of these keywords on this level, or at the end of the operand.
    // `SELECT f(a, b), c FROM t` gives two items, as the comma inside the brackets is hopped over.
    std::size_t end = i;
    while (end < op.end) {
        bool stop = false;
        for (std::string_view k : kEnds)
            stop = stop || (q.tok(end).keyword && q.is(end, k));
        if (stop)
            break;
        end = q.next(end);
    }
    std::vector<Operand> items;
    // A SELECT may have an empty list, which makes zero columns, not one empty item.
    if (end == i)
        return items;
    std::size_t item = i;
    for (std::size_t k = i; k < end; k = q.next(k)) {
        if (q.is(k, ",")) {
            items.push_back({item, k});
            item = k + 1;
        }
    }
    items.push_back({item, end});
    return items;
}

// True for `*` and `t.*`. `count(*)` ends in a bracket and `a * b` in a name, so neither counts.
bool wildcard(const Query& q, Operand item) {
    if (item.end <= item.begin || !q.is(item.end - 1, "*"))
        return false;
    return item.end - item.begin == 1 || q.is(item.end - 2, ".");
}

SqlRejectReason reason(SqlRejectReason::Kind kind, std::string text = {}) {
    SqlRejectReason r;
    r.kind = kind;
    r.text = std::move(text);
    return r;
}

} // namespace

// Takes off at most one semicolon together with the blanks around it: "SELECT 1 ; " becomes
// "SELECT 1". Text without a final semicolon comes back unchanged, trailing blanks included. The
// result is a view into the caller's text and must not outlive it.
std::string_view strip_trailing_semicolon(std::string_view sql) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::string_view s = sql;
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    if (s.empty() || s.back() != ';')
        return sql;
    s.remove_suffix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Joins the parts in a fixed order, whatever their order in the query. Each clause brings its own
// leading blank, so without a body the text starts with one.
std::string InvalidQuery::to_string() const {
    std::string out;
    if (body)
        out += *body;
    if (!order_by.empty()) {
        out += " ORDER BY ";
        for (std::size_t i = 0; i < order_by.size(); ++i)
            out += (i ? ", " : "") + order_by[i];
    }
    if (offset)
        out += " " + *offset;
    if (fetch)
        out += " " + *fetch;
    for (const std::string& lock : locks)
        out += " " + lock;
    if (for_clause)
        out += " " + *for_clause;
    return out;
}

std::string SqlRejectReason::to_string() const {
    switch (kind) {
    case Kind::ParseError:
        return text;
    case Kind::NotQuery:
    case Kind::NotSelect:
        return fmt::format("Expected a query. Got `{}`", text);
    case Kind::InvalidQuery: {
        std::string out;
        for (const InvalidQuery& q : invalid)
            out += fmt::format("This SQL is not allowed: {}\n", q.to_string());
        return out;
    }
    case Kind::Wildcard:
        return fmt::format("Query should not select a wildcard `*`. Got `{}`", text);
    case Kind::WrongNumberOfColumns:
        // The plural follows each number: 2 and 1 give "2 variables" and "1 column", and 0 takes
        // the plural too.
        return fmt::format("Fact contains {} variable{}, but query returns {} column{}.\n"
                           "Query results must map 1-to-1 to fact variables.",
                           variables, variables == 1 ? "" : "s", columns, columns == 1 ? "" : "s");
    case Kind::NotOneStatement:
        return "Query must have only one statement in config";
    }
    return text;
}

// Runs its checks in a set order and returns at the first that fails: syntax, a single statement,
// a query, forbidden clauses or data changes, plain SELECT operands without wildcards, and last
// the column count. The later checks build on the earlier ones, so the order matters.
std::expected<void, SqlRejectReason> validate_sql(const api::types::VariableFact& fact,
                                                  std::string_view sql) {
    const std::string text(sql);
    auto statement = parse(text);
    if (!statement)
        return std::unexpected(reason(SqlRejectReason::Kind::ParseError, std::move(statement.error())));
    if (statement->count != 1)
        return std::unexpected(reason(SqlRejectReason::Kind::NotOneStatement));

    const Scan tokens = scan(text);
    if (!tokens.error.empty())
        return std::unexpected(reason(SqlRejectReason::Kind::ParseError, tokens.error));
    const Query q(text, tokens);
    // Final semicolons are tokens too, and left in place they would end up in the last select item
    // or in the error text.
    std::size_t end = q.size();
    while (end > 0 && q.is(end - 1, ";"))
        --end;

    // A data change led by WITH passes this test for INSERT and UPDATE, and is then reported by
    // walk() as not allowed instead of as not a query.
    const bool query =
        statement->kind == "SelectStmt" ||
        (statement->with && (statement->kind == "InsertStmt" || statement->kind == "UpdateStmt"));
    if (!query)
        return std::unexpected(reason(SqlRejectReason::Kind::NotQuery, q.render(0, end)));

    std::vector<InvalidQuery> invalid;
    q.walk(0, end, invalid);
    if (!invalid.empty()) {
        SqlRejectReason r = reason(SqlRejectReason::Kind::InvalidQuery);
        r.invalid = std::move(invalid);
        return std::unexpected(std::move(r));
    }

    const Query::Node top = q.node(0, end);
    const std::vector<Operand> ops = operands(q, top.body_begin, top.body_end);
    for (const Operand& op : ops) {
        // Operands that begin with VALUES, TABLE or a bracket are turned away here, since
        // select_items() can only read a SELECT.
        if (op.begin >= op.end || !q.is(op.begin, "SELECT"))
            return std::unexpected(reason(SqlRejectReason::Kind::NotSelect, q.render(op.begin, op.end)));
        // Wildcards have to be ruled out before the columns are counted, because a `*` would count
        // as one column however many it stands for.
        for (const Operand& item : select_items(q, op))
            if (wildcard(q, item))
                return std::unexpected(reason(SqlRejectReason::Kind::Wildcard, q.render(op.begin, op.end)));
    }
    std::size_t variables = 0;
    // Only typed variables take a value from the query; the other arguments need no column.
    for (const api::types::Variable& v : fact.args)
        variables += std::holds_alternative<api::types::Variable::Typed>(v.value) ? 1 : 0;
    // Every side of a UNION, EXCEPT or INTERSECT must match by itself. A fact with two typed
    // variables and `SELECT a FROM t` gives variables 2 and columns 1, and is refused.
    for (const Operand& op : ops) {
        const std::size_t columns = select_items(q, op).size();
        if (columns != variables) {
            SqlRejectReason r = reason(SqlRejectReason::Kind::WrongNumberOfColumns);
            r.variables = variables;
            r.columns = columns;
            return std::unexpected(std::move(r));
        }
    }
    return {};
}

std::string SqlTypeCategory::to_string() const {
    switch (kind) {
    case SqlTypeCategoryKind::Numeric:
        return "NUMERIC";
    case SqlTypeCategoryKind::Text:
        return "TEXT";
    case SqlTypeCategoryKind::Boolean:
        return "BOOLEAN";
    case SqlTypeCategoryKind::Other:
        return other;
    }
    return other;
}

// Checks a type name by placing it in a cast and parsing that, then builds a normalized name and
// sorts it into a category. The error is plain text, either the parser's own or one worded like
// it.
std::expected<SqlType, std::string> SqlType::from_str(std::string_view text) {
    const std::string input(text);
    const Scan tokens = scan(input);
    if (!tokens.error.empty())
        return std::unexpected(tokens.error);
    // The type must stay inside the cast it is tried in.
    int depth = 0;
    for (const Token& t : tokens.tokens) {
        depth += t.upper == "(" ? 1 : t.upper == ")" ? -1 : 0;
        // Tested at each token, because the final sum alone isn't enough: `int), (1` ends at depth
        // 0 but drops to -1 at its first token after `int`, where it would close the cast early.
        if (depth < 0 || t.upper == ";")
            return std::unexpected(fmt::format("syntax error at or near \"{}\"", t.upper));
    }
    // Also catches input that is blank or holds only a comment, as neither leaves a token.
    if (tokens.tokens.empty() || depth != 0)
        return std::unexpected(std::string("syntax error at end of input"));

    // The line break before the bracket ends a `--` comment at the end of the input, which would
    // otherwise swallow the closing bracket.
    auto statement = parse("SELECT CAST(NULL AS " + input + "\n)", true);
    if (!statement)
        return std::unexpected(std::move(statement.error()));
    const bool shaped = statement->count == 1 && statement->lone_cast;
    if (!shaped)
        return std::unexpected(fmt::format("Expected a data type name, found: {}", input));

    // Type names written in upper case in the result even where the scanner does not mark them as
    // keywords. Other identifiers keep the spelling they were given.
    static constexpr std::string_view kTypeWords[] = {
        "TEXT",  "UUID",  "BOOL",  "INT2", "INT4",    "INT8",      "FLOAT4", "FLOAT8",
        "JSON",  "JSONB", "BYTEA", "DATE", "TINYINT", "MEDIUMINT", "SERIAL", "BIGSERIAL",
        "MONEY", "INET",  "CIDR",  "XML",  "CITEXT",  "VARBIT"};
    std::string name;
    std::vector<std::string> words;
    bool shaped_words = true;
    bool array = false;
    for (std::size_t i = 0; i < tokens.tokens.size(); ++i) {
        const Token& t = tokens.tokens[i];
        std::string spelled = input.substr(t.start, t.end - t.start);
        if (t.keyword ||
            std::find(std::begin(kTypeWords), std::end(kTypeWords), t.upper) != std::end(kTypeWords))
            spelled = t.upper;
        // A blank goes only between two words, so `character  varying ( 10 )` becomes CHARACTER
        // VARYING(10) and `numeric(10, 2)` becomes NUMERIC(10,2).
        if (i > 0 && t.word && tokens.tokens[i - 1].word)
            name += ' ';
        name += spelled;
        // Words are collected only up to the first bracket, so length and precision don't affect
        // the category: NUMERIC(10,2) leaves the single word NUMERIC.
        if (t.upper == "(" || t.upper == "[")
            shaped_words = false;
        if (t.upper == "[")
            array = true;
        if (shaped_words && t.word)
            words.push_back(t.upper);
    }
    SqlType type;
    type.name = name;
    // Compares the whole word list, not a prefix, so DOUBLE PRECISION matches none of the lists
    // below and becomes Other under its own name.
    auto is = [&](std::initializer_list<std::string_view> w) {
        return words.size() == w.size() && std::equal(words.begin(), words.end(), w.begin());
    };
    // Has to come first: TEXT[] leaves the word TEXT and would otherwise be classed as Text
    // instead of Other.
    if (array)
        type.category = {SqlTypeCategoryKind::Other, name};
    else if (is({"CHARACTER"}) || is({"CHAR"}) || is({"CHARACTER", "VARYING"}) || is({"CHAR", "VARYING"}) ||
             is({"VARCHAR"}) || is({"TEXT"}))
        type.category = {SqlTypeCategoryKind::Text, {}};
    else if (is({"NUMERIC"}) || is({"INTEGER"}) || is({"BIGINT"}))
        type.category = {SqlTypeCategoryKind::Numeric, {}};
    else if (is({"BOOL"}) || is({"BOOLEAN"}))
        type.category = {SqlTypeCategoryKind::Boolean, {}};
    else
        type.category = {SqlTypeCategoryKind::Other, name};
    return type;
}

} // namespace data_bindings::sql_val

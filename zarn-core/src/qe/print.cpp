// The printed forms of states and substitutions.

#include <algorithm>

#include <fmt/format.h>

#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe::stream {

namespace {

// Value first, then the type if there is one. A missing value prints as `_`, so a substitution
// that holds only the type T prints as `_: T`, and one that holds neither prints as a bare `_`.
void write_sub(std::string& out, const Substitution& s, bool dbg) {
    if (s.val()) {
        if (dbg)
            val::write_debug(out, *s.val());
        else
            val::write_display(out, *s.val());
    } else {
        out += '_';
    }
    if (s.type()) {
        out += ": ";
        out += s.type()->view();
    }
}

// The separator goes before each name but the first, so an empty list adds nothing to `out`.
void write_noms(std::string& out, const std::vector<Nom>& noms, bool dbg) {
    for (std::size_t i = 0; i < noms.size(); ++i) {
        if (i)
            out += ", ";
        if (dbg)
            out += val::debug(noms[i]);
        else
            out += noms[i].name();
    }
}

// Each line of `body` (a final line feed starts no extra line; a carriage return before a line feed is
// dropped) indented by four blanks.
void write_indented(std::string& out, std::string_view body) {
    // The body "a\n\nb" comes out as three lines: `a`, an empty one and `b`, each with four blanks
    // in front. The empty line gets its blanks too, and `b` gets the line feed it did not have.
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t nl = body.find('\n', pos);
        std::string_view line =
            body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos)
            line.remove_suffix(1);
        out += "    ";
        out += line;
        out += '\n';
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
}

// Calls itself for the states inside negated subqueries. The SUBS heading is printed even when
// there are no substitutions, while the sections after it appear only when they have entries.
void write_state(std::string& out, const State& s, bool dbg) {
    out += "State\nSUBS\n";
    if (dbg) {
        for (const auto& [n, e] : s.sub) {
            out += "  ";
            out += val::debug(n);
            out += ": ";
            write_sub(out, e, true);
            out += ",\n";
        }
    } else {
        // The display form builds whole lines first and sorts them as text, so its order does not
        // depend on how `s.sub` iterates; the debug form keeps that iteration order. Being a text
        // sort, it puts `x10` before `x2`.
        std::vector<std::string> lines;
        lines.reserve(s.sub.size());
        for (const auto& [n, e] : s.sub) {
            std::string line = "  " + n.name() + ": ";
            write_sub(line, e, false);
            line += ',';
            lines.push_back(std::move(line));
        }
        std::stable_sort(lines.begin(), lines.end());
        for (const auto& l : lines) {
            out += l;
            out += '\n';
        }
    }
    out += '\n';
    if (!s.facts.empty_list()) {
        out += "FACTS\n";
        for (const auto& f : s.facts) {
            out += "  ";
            out += f.predicate.view();
            out += '(';
            write_noms(out, f.args, dbg);
            out += ')';
            // The source is part of the display form only.
            if (!dbg && f.source) {
                out += ": ";
                out += bindings::display(*f.source);
            }
            out += '\n';
        }
    }
    if (!s.negated_subqueries.empty_list()) {
        out += "NEGATED SUBQUERIES\n";
        std::size_t i = 0;
        for (const auto& q : s.negated_subqueries) {
            if (dbg) {
                fmt::format_to(std::back_inserter(out), "  Subquery {} (", i);
                write_noms(out, q.vars, true);
                out += ") [\n";
            } else {
                fmt::format_to(std::back_inserter(out), "  Subquery {} [\n", i);
            }
            // Nested states go into a buffer of their own so that write_indented can shift them as
            // a block. Each level adds its own shift, so a state two subqueries deep starts eight
            // blanks in.
            std::string body;
            for (std::size_t k = 0; k < q.states.size(); ++k) {
                if (k)
                    body += '\n';
                write_state(body, q.states[k], dbg);
            }
            write_indented(out, body);
            out += "  ]\n";
            ++i;
        }
    }
    if (!s.table_calls.empty_list()) {
        out += "TABLE CALLS\n";
        for (const auto& c : s.table_calls) {
            out += "  ";
            out += rules::format_call(c.key);
            out += '(';
            // The arguments of a table call print by plain name in both forms, unlike those of a
            // fact, which follow `dbg`.
            write_noms(out, c.args, false);
            out += ')';
            if (!dbg && c.source) {
                out += ": ";
                out += bindings::display(*c.source);
            }
            out += '\n';
        }
    }
    if (!s.comparisons.empty_list()) {
        out += "COMPARISONS\n";
        for (const auto& c : s.comparisons) {
            out += "  ";
            val::write_display(out, c.left);
            out += ' ';
            out += goal::display(c.op);
            out += ' ';
            val::write_display(out, c.right);
            out += '\n';
        }
    }
}

} // namespace

std::string display(const Substitution& s) {
    std::string out;
    write_sub(out, s, false);
    return out;
}

std::string debug(const Substitution& s) {
    std::string out;
    write_sub(out, s, true);
    return out;
}

std::string display(const State& s) {
    std::string out;
    write_state(out, s, false);
    return out;
}

std::string debug(const State& s) {
    std::string out;
    write_state(out, s, true);
    return out;
}

// Gives counts and presence instead of contents. Both pointers may be null: null rules print as 0
// rules, null facts as `none`. The doubled braces are how fmt writes a literal brace.
std::string debug(const QueryState& q) {
    return fmt::format("QueryState {{ compiled_rules: <{} rules>, static_facts: <{}>, table: <memo table>, "
                       "recursion_depth: {} }}",
                       q.compiled_rules ? q.compiled_rules->size() : 0,
                       q.static_facts ? "static facts" : "none", q.recursion_depth);
}

} // namespace zarn_core::qe::stream

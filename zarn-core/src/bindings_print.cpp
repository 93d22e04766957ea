// Text forms of plans: short forms of their parts, the line-oriented plan and table texts, and the
// developer forms that log events record.

#include <fmt/format.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_core/bindings.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::bindings {

namespace {

// Writes the table flag as one letter and then the index: idx 3 gives t3 for a table and f3
// otherwise. The other short forms build on this text.
void write(std::string& out, const FactReification& f) {
    out += f.table ? 't' : 'f';
    out += fmt::format("{}", f.idx);
}

// The suffix depends on the kind of fact: argument 0 of table t3 is t3.out0, and argument 1 of
// fact f2 is f2.arg1.
void write(std::string& out, const FactArg& fa) {
    write(out, fa.fact);
    out += fa.fact.table ? ".out" : ".arg";
    out += fmt::format("{}", fa.arg);
}

// A key is either a variable name or a fact argument, and both get a single dollar sign: $x or
// $f2.arg1. std::get throws if the variant holds neither, so a new kind of key needs its own
// branch here.
void write(std::string& out, const ConstantKey& k) {
    out += '$';
    if (const auto* name = std::get_if<std::string>(&k.value)) {
        out += *name;
    } else {
        write(out, std::get<FactArg>(k.value));
    }
}

// The prefix tells the operand kinds apart: $$x is a parameter, $x or $f0.arg1 is a constant
// handle, and a bare f0.arg1 is a fact argument.
void write(std::string& out, const Operand& o) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Operand::Parameter>) {
                out += "$$";
                out += v.name;
            } else if constexpr (std::is_same_v<T, Operand::ConstantHandle>) {
                write(out, v.key);
            } else if constexpr (std::is_same_v<T, FactArg>) {
                write(out, v);
            } else if constexpr (std::is_same_v<T, Operand::Constant>) {
                // The tag chooses the form: String with id a gives "a" in quotes, Integer with id
                // 5 gives a bare 5, and a tag such as User with id a gives User { a }.
                if (v.tag == "String") {
                    out += '"';
                    out += v.id;
                    out += '"';
                } else if (v.tag == "Boolean" || v.tag == "Integer") {
                    out += v.id;
                } else {
                    out += fmt::format("{} {{ {} }}", v.tag, v.id);
                }
            } else {
                // This branch takes whatever alternative the tests above leave over, so a new
                // operand kind would print as the current time until it gets a branch of its own.
                out += "@current_unix_time";
            }
        },
        o.value);
}

// The symbol comes first because callers have already written the constrained argument or
// parameter. The results read like f0.arg0 => User, f0.arg0 = $x or f0.arg0 >= 5.
void write(std::string& out, const Constraint& c) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Constraint::HasType>) {
                out += "=> ";
                out += v.type_name;
            } else if constexpr (std::is_same_v<T, Constraint::Equals>) {
                out += "= ";
                write(out, v.operand);
            } else {
                out += display(v.op);
                out += ' ';
                write(out, v.operand);
            }
        },
        c.value);
}

void write(std::string& out, const FactMetadata& m) {
    // Without an origin there is no pattern or source to show, so the fact is named by its name
    // and argument count, as in has_role/3.
    if (!m.origin) {
        out += fmt::format("{}/{}", m.name, m.arity);
        return;
    }
    // An origin may lack a pattern; the plain name then stands in for it, and the source follows
    // in both cases.
    out += m.origin->pattern ? zarn_ast::formatting::display(*m.origin->pattern) : m.name;
    out += ' ';
    out += bindings::display(m.origin->source);
}

// Writes one line per row, and each cell ends in a comma and a blank, the last one too. A row that
// maps $x to id a of type User becomes "  { $x: User:a,  }". The key writes its own dollar sign.
void write(std::string& out, const ExtractedConstantsTable& t) {
    for (const auto& row : t) {
        out += "  { ";
        for (const auto& [key, value] : row) {
            write(out, key);
            out += ": ";
            out += value.tag;
            out += ':';
            out += value.id;
            out += ", ";
        }
        out += " }\n";
    }
}

// The argument is repeated on each line, so two constraints on f0.arg1 give two lines. Lines
// follow the order of the map's keys.
void write_arg_constraints(std::string& out, const std::map<FactArg, Constraints>& map) {
    for (const auto& [fa, set] : map) {
        // An empty set would make the loop below write nothing, and the argument would vanish from
        // the text; the marker line keeps it visible.
        if (set.empty()) {
            out += "  ";
            write(out, fa);
            out += " (UNCONSTRAINED)\n";
            continue;
        }
        for (const auto& c : set) {
            out += "  ";
            write(out, fa);
            out += ' ';
            write(out, c);
            out += '\n';
        }
    }
}

// Writes every line of `text` behind `indent`; a final newline adds no empty line and a carriage return
// before a newline goes with it.
void write_indented_lines(std::string& out, std::string_view text, std::string_view indent) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out += indent;
        out += line;
        out += '\n';
        // The last line has no newline after it. Without this exit, npos + 1 would wrap to 0,
        // remove_prefix would take nothing away and the loop would never end.
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
}

// Four spaces before every line that has a character; empty lines stay empty.
void write_indented_block(std::string& out, std::string_view text) {
    // The indent waits until the first character of a line is seen, so "a\n\nb" gets four spaces
    // before a and before b and nothing on the line between.
    bool line_start = true;
    for (const char ch : text) {
        if (ch == '\n') {
            out += '\n';
            line_start = true;
            continue;
        }
        if (line_start) {
            out += "    ";
            line_start = false;
        }
        out += ch;
    }
}

// The text for an empty list is added as it stands, so the caller must supply its indent and its
// final newline.
void write_cases(std::string& out, const std::vector<Bindings>& cases, std::string_view when_empty) {
    if (cases.empty()) {
        out += when_empty;
        return;
    }
    for (const auto& plan : cases) {
        std::string text;
        write_display(text, plan);
        // A plan's text ends in a newline if it has one at all, so this one adds a blank line
        // after each plan. The indenting step leaves that line empty.
        text += '\n';
        write_indented_block(out, text);
    }
}

// Debug quoting of a text, shared with the engine values.
using qe::val::write_quoted;

void write_debug(std::string& out, const FactReification& f) {
    out += fmt::format("FactReification {{ table: {}, idx: {} }}", f.table, f.idx);
}

void write_debug(std::string& out, const FactArg& fa) {
    out += "FactArg { fact: ";
    write_debug(out, fa.fact);
    out += fmt::format(", arg: {} }}", fa.arg);
}

// The outer word names the alternative held and the inner one the struct, so a key made from a
// fact argument reads FactArg(FactArg { ... }).
void write_debug(std::string& out, const ConstantKey& k) {
    if (const auto* name = std::get_if<std::string>(&k.value)) {
        out += "Variable(";
        write_quoted(out, *name);
    } else {
        out += "FactArg(";
        write_debug(out, std::get<FactArg>(k.value));
    }
    out += ')';
}

// The write functions append to a buffer so that nested parts need no strings of their own. This
// wraps them for callers that want a fresh string, and overload resolution picks the right one for
// T.
template <class T> std::string to_text(const T& v) {
    std::string out;
    write(out, v);
    return out;
}

} // namespace

std::string_view display(ComparisonOperator op) {
    // There is no default label, so compilers can warn when an enumerator is added without a
    // symbol. The question mark below is reached only by a value outside the listed ones.
    switch (op) {
    case ComparisonOperator::GreaterThan:
        return ">";
    case ComparisonOperator::GreaterThanOrEqualTo:
        return ">=";
    case ComparisonOperator::LessThan:
        return "<";
    case ComparisonOperator::LessThanOrEqualTo:
        return "<=";
    case ComparisonOperator::EqualTo:
        return "=";
    case ComparisonOperator::NotEqualTo:
        return "!=";
    }
    return "?";
}

std::string display(const FactReification& f) {
    return to_text(f);
}
std::string display(const FactArg& fa) {
    return to_text(fa);
}
std::string display(const ConstantKey& k) {
    return to_text(k);
}
std::string display(const Operand& o) {
    return to_text(o);
}
std::string display(const Constraint& c) {
    return to_text(c);
}
std::string display(const FactMetadata& m) {
    return to_text(m);
}
std::string display(const TaggedConstant& c) {
    return fmt::format("{}:{}", c.tag, c.id);
}
std::string display(const ExtractedConstantsTable& t) {
    return to_text(t);
}

// Appends the plan section by section, and a section with nothing in it leaves out its heading
// too. Calls itself for the plans inside negated subqueries.
void write_display(std::string& out, const Bindings& b) {
    if (!b.vars.empty()) {
        out += "VARS\n";
        for (const auto& [name, op] : b.vars) {
            out += "  ";
            out += name;
            out += ": ";
            // A variable shows the best that is known of it: its operand if bound, as in x:
            // f0.arg1, else its type with an open value, as in x: User:_, else just x: _.
            if (op) {
                write(out, *op);
            } else if (auto t = b.var_types.find(name); t != b.var_types.end()) {
                out += t->second;
                out += ":_";
            } else {
                out += '_';
            }
            out += '\n';
        }
    }
    if (!b.facts.empty()) {
        out += "FACTS\n";
        for (const auto& [f, m] : b.facts) {
            out += "  ";
            write(out, f);
            out += ": ";
            write(out, m);
            out += '\n';
        }
    }
    if (!b.negated_subqueries.empty()) {
        out += "NEGATED SUBQUERIES\n";
        for (std::size_t i = 0; i < b.negated_subqueries.size(); ++i) {
            out += fmt::format("  Subquery {}: [\n", i);
            for (const auto& plan : b.negated_subqueries[i]) {
                // The nested plan is built in a buffer of its own so that each of its lines can be
                // indented. A subquery inside a subquery passes through here twice and so moves in
                // by eight spaces.
                std::string inner;
                write_display(inner, plan);
                write_indented_lines(out, inner, "    ");
            }
            out += "  ]\n";
        }
    }
    if (!b.fact_constraints.empty()) {
        out += "FACT CONSTRAINTS\n";
        write_arg_constraints(out, b.fact_constraints);
    }
    if (!b.parent_fact_constraints.empty()) {
        out += "PARENT FACT CONSTRAINTS\n";
        write_arg_constraints(out, b.parent_fact_constraints);
    }
    if (!b.parameter_constraints.empty()) {
        out += "PARAMETER CONSTRAINTS\n";
        for (const auto& [name, set] : b.parameter_constraints) {
            if (set.empty()) {
                out += fmt::format("  $${} (UNCONSTRAINED)\n", name);
                continue;
            }
            for (const auto& c : set) {
                out += fmt::format("  $${} ", name);
                write(out, c);
                out += '\n';
            }
        }
    }
    // No rows and an empty row mean different things. A table without rows means that nothing
    // satisfies the plan, which is stated. A first row without cells means there are no constants
    // to list, so the section is left out. The emptiness test must come first, since the second
    // branch reads the first row.
    if (b.constants.empty()) {
        out += "CONSTANTS (UNSATISFIABLE)\n";
    } else if (!b.constants.begin()->empty()) {
        out += "CONSTANTS\n";
        write(out, b.constants);
    }
}

std::string display(const Bindings& b) {
    std::string out;
    write_display(out, b);
    return out;
}

void write_display(std::string& out, const Table& t) {
    out += "Table: ";
    write(out, t.metadata);
    out += "\n  Base cases:\n";
    write_cases(out, t.base_cases, "    (no base cases [!?])\n");
    out += "  Recursive cases:\n";
    write_cases(out, t.recursive_cases, "    (no recursive cases)\n");
}

std::string display(const Table& t) {
    std::string out;
    write_display(out, t);
    return out;
}

// A blank line follows each table, the last one included; no tables give an empty string.
std::string display(const Tables& tables) {
    std::string out;
    for (const auto& t : tables) {
        write_display(out, t);
        out += '\n';
    }
    return out;
}

std::string debug(const FactReification& f) {
    std::string out;
    write_debug(out, f);
    return out;
}

std::string debug(const FactArg& fa) {
    std::string out;
    write_debug(out, fa);
    return out;
}

std::string debug(const ConstantKey& k) {
    std::string out;
    write_debug(out, k);
    return out;
}

// Unlike the display form, this names the alternative and quotes names, tags and ids with
// write_quoted. A handle on variable x reads ConstantHandle(Variable("x")).
std::string debug(const Operand& o) {
    std::string out;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Operand::Parameter>) {
                out += "Parameter(";
                write_quoted(out, v.name);
                out += ')';
            } else if constexpr (std::is_same_v<T, Operand::ConstantHandle>) {
                out += "ConstantHandle(";
                write_debug(out, v.key);
                out += ')';
            } else if constexpr (std::is_same_v<T, FactArg>) {
                out += "FactArg(";
                write_debug(out, v);
                out += ')';
            } else if constexpr (std::is_same_v<T, Operand::Constant>) {
                out += "Constant { tag: ";
                write_quoted(out, v.tag);
                out += ", id: ";
                write_quoted(out, v.id);
                out += " }";
            } else {
                out += "CurrentUnixTime";
            }
        },
        o.value);
    return out;
}

} // namespace zarn_core::bindings

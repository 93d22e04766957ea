#include "zarn_ast/formatting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace zarn_ast::formatting {

using terms::Expression;

std::string escape_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Every character of a policy string may be written as it is but these.
    base::text::escape_into(out, text, [](std::string& o, const base::text::Utf8Char& c, std::string_view) {
        const auto e = c.valid ? base::text::short_escape(c.code_point) : std::string_view();
        o += e;
        return !e.empty();
    });
    return out;
}

namespace {

void append_quoted(std::string& out, std::string_view text, Mode mode) {
    out += '"';
    if (mode == Mode::Policy) {
        out += escape_string(text);
    } else {
        out += text;
    }
    out += '"';
}

void append(std::string& out, const terms::LiteralValue& l, Mode mode) {
    out += l.tag.view();
    out += '{';
    append_quoted(out, l.id, mode);
    out += '}';
}

void append(std::string& out, const terms::Value& v, Mode mode) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, terms::Numeric>) {
                fmt::format_to(std::back_inserter(out), "{}", x.value);
            } else if constexpr (std::is_same_v<X, std::string>) {
                append_quoted(out, x, mode);
            } else if constexpr (std::is_same_v<X, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<X, terms::CurrentUnixTime>) {
                out += "@current_unix_time";
            } else if constexpr (std::is_same_v<X, terms::Symbol>) {
                out += x.view();
            } else {
                append(out, x, mode);
            }
        },
        v.value);
}

void append(std::string& out, const terms::ConcreteValue& v, Mode mode) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<X, terms::LiteralValue>) {
                append(out, x, mode);
            } else if constexpr (std::is_same_v<X, std::int64_t>) {
                fmt::format_to(std::back_inserter(out), "{}", x);
            } else {
                append_quoted(out, x, mode);
            }
        },
        v.value);
}

std::string_view operator_text(terms::ComparisonOperator op) {
    switch (op) {
    case terms::ComparisonOperator::GreaterThan:
        return ">";
    case terms::ComparisonOperator::GreaterThanOrEqualTo:
        return ">=";
    case terms::ComparisonOperator::LessThan:
        return "<";
    case terms::ComparisonOperator::LessThanOrEqualTo:
        return "<=";
    case terms::ComparisonOperator::EqualTo:
        return "=";
    case terms::ComparisonOperator::NotEqualTo:
        return "!=";
    }
    return "=";
}

// Writes `items` joined by ", " with `each` writing one item.
template <class Range, class F> void append_joined(std::string& out, const Range& items, F&& each) {
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out += ", ";
        }
        first = false;
        each(item);
    }
}

void append(std::string& out, const terms::Call& c, Mode mode) {
    out += c.name.view();
    out += '(';
    append_joined(out, c.args, [&](const Ast<terms::Value>& arg) { append(out, *arg, mode); });
    out += ')';
}

void append(std::string& out, const rules::Parameter& p, Mode mode) {
    append(out, *p.term, mode);
    if (p.specializer) {
        out += ": ";
        out += (*p.specializer)->view();
    }
}

void append_head(std::string& out, terms::Symbol name, const std::vector<rules::Parameter>& params,
                 Mode mode) {
    out += name.view();
    out += '(';
    append_joined(out, params, [&](const rules::Parameter& p) { append(out, p, mode); });
    out += ')';
}

// The one-line text of a node that holds no nested expression.
void append_leaf(std::string& out, const Expression& e, Mode mode) {
    std::visit(
        [&](const auto& node) {
            using K = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<K, Expression::In>) {
                append(out, *node.item, mode);
                out += " in [";
                append_joined(out, *node.list,
                              [&](const Ast<terms::ConcreteValue>& item) { append(out, *item, mode); });
                out += ']';
            } else if constexpr (std::is_same_v<K, Expression::Unify>) {
                append(out, *node.left, mode);
                out += " = ";
                append(out, *node.right, mode);
            } else if constexpr (std::is_same_v<K, Expression::Comparison>) {
                append(out, *node.left, mode);
                out += ' ';
                out += operator_text(*node.op);
                out += ' ';
                append(out, *node.right, mode);
            } else if constexpr (std::is_same_v<K, terms::Call>) {
                append(out, node, mode);
            } else if constexpr (std::is_same_v<K, Expression::Boolean>) {
                out += node.value ? "true" : "false";
            } else if constexpr (std::is_same_v<K, Expression::Matches>) {
                out += node.left->view();
                out += " matches ";
                out += node.right->view();
            } else if constexpr (std::is_same_v<K, Expression::MatchesBang>) {
                out += node.left->view();
                out += " matches! ";
                out += node.right->view();
            }
        },
        e.value);
}

// An operand is wrapped when it binds more loosely than its parent. The grammar also rejects `not not x`,
// so text meant for a policy file wraps a negated negation as well; messages keep the plain form.
bool needs_parentheses(const Expression& parent, const Expression& operand, Mode mode) {
    if (precedence(parent.kind()) > precedence(operand.kind())) {
        return true;
    }
    return mode == Mode::Policy && parent.kind() == Expression::Kind::Not &&
           operand.kind() == Expression::Kind::Not;
}

// One step of the printers' explicit stack: an expression to write (at an indentation level, for the
// multi-line form), a fixed text, or a line break followed by the indentation of a level.
struct Task {
    enum class Kind { Expr, Text, Break } kind;
    const Expression* expr = nullptr;
    std::string_view text{};
    std::size_t level = 0;
};

void append_expression(std::string& out, const Expression& root, Mode mode) {
    std::vector<Task> tasks{{Task::Kind::Expr, &root, {}, 0}};
    // Pushes an operand (in reverse order of output), wrapped when it binds more loosely than its parent.
    auto push_operand = [&tasks, mode](const Expression& parent, const Ast<Expression>& operand) {
        const bool wrap = needs_parentheses(parent, *operand, mode);
        if (wrap) {
            tasks.push_back({Task::Kind::Text, nullptr, ")", 0});
        }
        tasks.push_back({Task::Kind::Expr, operand.node.get(), {}, 0});
        if (wrap) {
            tasks.push_back({Task::Kind::Text, nullptr, "(", 0});
        }
    };
    while (!tasks.empty()) {
        const Task task = tasks.back();
        tasks.pop_back();
        if (task.kind == Task::Kind::Text) {
            out += task.text;
            continue;
        }
        const Expression& e = *task.expr;
        if (const auto* o = std::get_if<Expression::Or>(&e.value)) {
            push_operand(e, o->right);
            tasks.push_back({Task::Kind::Text, nullptr, " or ", 0});
            push_operand(e, o->left);
        } else if (const auto* a = std::get_if<Expression::And>(&e.value)) {
            push_operand(e, a->right);
            tasks.push_back({Task::Kind::Text, nullptr, " and ", 0});
            push_operand(e, a->left);
        } else if (const auto* n = std::get_if<Expression::Not>(&e.value)) {
            push_operand(e, n->operand);
            tasks.push_back({Task::Kind::Text, nullptr, "not ", 0});
        } else {
            append_leaf(out, e, mode);
        }
    }
}

constexpr std::string_view indent_unit = "    ";
// Indentation stops growing at this level: each nested level would otherwise repeat its whole
// indentation on every line, so the text of a deeply nested body would grow with the square of its depth.
constexpr std::size_t max_indent_level = 32;

void append_multiline(std::string& out, const Expression& root, std::size_t root_level, Mode mode) {
    std::vector<Task> tasks{{Task::Kind::Expr, &root, {}, root_level}};
    auto text = [&tasks](std::string_view t) { tasks.push_back({Task::Kind::Text, nullptr, t, 0}); };
    auto line_break = [&tasks](std::size_t level) {
        tasks.push_back({Task::Kind::Break, nullptr, {}, level});
    };
    // Pushed in reverse order of output. An operand that binds more loosely than its parent goes in
    // parentheses on lines of its own, one level deeper.
    auto push_operand = [&](const Expression& parent, const Ast<Expression>& operand, std::size_t level) {
        if (!needs_parentheses(parent, *operand, mode)) {
            tasks.push_back({Task::Kind::Expr, operand.node.get(), {}, level});
            return;
        }
        text(")");
        line_break(level);
        tasks.push_back({Task::Kind::Expr, operand.node.get(), {}, level + 1});
        line_break(level + 1);
        text("(");
    };
    while (!tasks.empty()) {
        const Task task = tasks.back();
        tasks.pop_back();
        switch (task.kind) {
        case Task::Kind::Text:
            out += task.text;
            continue;
        case Task::Kind::Break:
            out += '\n';
            for (std::size_t i = 0; i < std::min(task.level, max_indent_level); ++i) {
                out += indent_unit;
            }
            continue;
        case Task::Kind::Expr:
            break;
        }
        const Expression& e = *task.expr;
        if (const auto* o = std::get_if<Expression::Or>(&e.value)) {
            push_operand(e, o->right, task.level);
            line_break(task.level);
            text(" or");
            push_operand(e, o->left, task.level);
        } else if (const auto* a = std::get_if<Expression::And>(&e.value)) {
            push_operand(e, a->right, task.level);
            line_break(task.level);
            text(" and");
            push_operand(e, a->left, task.level);
        } else if (const auto* n = std::get_if<Expression::Not>(&e.value)) {
            push_operand(e, n->operand, task.level);
            text("not ");
        } else {
            append_leaf(out, e, mode);
        }
    }
}

} // namespace

std::string to_zarn(terms::Symbol s, Mode) {
    return s.text();
}

std::string to_zarn(const terms::Numeric& n, Mode) {
    return fmt::format("{}", n.value);
}

std::string to_zarn(const terms::LiteralValue& l, Mode mode) {
    std::string out;
    append(out, l, mode);
    return out;
}

std::string to_zarn(const terms::Value& v, Mode mode) {
    std::string out;
    append(out, v, mode);
    return out;
}

std::string to_zarn(const terms::ConcreteValue& v, Mode mode) {
    std::string out;
    append(out, v, mode);
    return out;
}

std::string to_zarn(terms::ComparisonOperator op, Mode) {
    return std::string(operator_text(op));
}

std::string to_zarn(const terms::Call& c, Mode mode) {
    std::string out;
    append(out, c, mode);
    return out;
}

std::string to_zarn(const terms::Dictionary& d, Mode) {
    std::string out = "{";
    append_joined(out, d.fields, [&](const auto& field) {
        out += field.first.view();
        out += ": ";
        out += field.second->view();
    });
    out += '}';
    return out;
}

std::string to_zarn(const terms::Expression& e, Mode mode) {
    std::string out;
    append_expression(out, e, mode);
    return out;
}

std::string to_zarn(const rules::Parameter& p, Mode mode) {
    std::string out;
    append(out, p, mode);
    return out;
}

std::string to_zarn(const rules::RuleHead& h, Mode mode) {
    std::string out;
    append_head(out, h.name, h.params, mode);
    return out;
}

std::string to_zarn(const rules::Rule& r, Mode mode) {
    std::string out;
    append_head(out, r.name, r.params, mode);
    if (!r.body->is_true()) {
        out += " if ";
        append_expression(out, *r.body, mode);
    }
    out += ';';
    return out;
}

std::string to_string_multiline(const rules::Rule& r, Mode mode) {
    std::string out;
    append_head(out, r.name, r.params, mode);
    if (!r.body->is_true()) {
        out += " if\n";
        out += indent_unit;
        append_multiline(out, *r.body, 1, mode);
    }
    out += ';';
    return out;
}

std::string to_zarn(const facts::Fact& f, Mode mode) {
    std::string out(f.predicate.view());
    out += '(';
    append_joined(out, f.args, [&](const terms::ConcreteValue& v) { append(out, v, mode); });
    out += ");";
    return out;
}

std::string to_zarn(const facts::PatternArg& a, Mode mode) {
    if (const auto* c = std::get_if<terms::ConcreteValue>(&a.value)) {
        return to_zarn(*c, mode);
    }
    if (const auto* t = std::get_if<facts::PatternArg::Type>(&a.value)) {
        return t->name.text() + ":_";
    }
    return "_";
}

std::string to_zarn(const facts::FactPattern& p, Mode mode) {
    std::string out(p.predicate.view());
    out += '(';
    append_joined(out, p.args, [&](const facts::PatternArg& a) { out += to_zarn(a, mode); });
    out += ')';
    return out;
}

// ---- Debug forms ----

namespace {} // namespace

std::string debug(terms::Symbol s) {
    return fmt::format("Symbol({})", debug_quoted(s.view()));
}

std::string debug(const terms::LiteralValue& l) {
    return fmt::format("LiteralValue {{ tag: {}, id: {} }}", debug_quoted(l.tag.view()), debug_quoted(l.id));
}

std::string debug(const terms::Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, terms::Numeric>) {
                return fmt::format("Number(Integer({}))", x.value);
            } else if constexpr (std::is_same_v<X, std::string>) {
                return fmt::format("String({})", debug_quoted(x));
            } else if constexpr (std::is_same_v<X, bool>) {
                return fmt::format("Boolean({})", x);
            } else if constexpr (std::is_same_v<X, terms::CurrentUnixTime>) {
                return "CurrentUnixTime";
            } else if constexpr (std::is_same_v<X, terms::Symbol>) {
                return fmt::format("Variable(Symbol({}))", debug_quoted(x.view()));
            } else {
                return fmt::format("Literal({})", debug(x));
            }
        },
        v.value);
}

std::string debug(const terms::ConcreteValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, bool>) {
                return fmt::format("Boolean({})", x);
            } else if constexpr (std::is_same_v<X, terms::LiteralValue>) {
                return fmt::format("Literal({})", debug(x));
            } else if constexpr (std::is_same_v<X, std::int64_t>) {
                return fmt::format("Number({})", x);
            } else {
                return fmt::format("String({})", debug_quoted(x));
            }
        },
        v.value);
}

std::string debug(const facts::PatternArg& a) {
    if (const auto* c = std::get_if<terms::ConcreteValue>(&a.value)) {
        return fmt::format("Concrete({})", debug(*c));
    }
    if (const auto* t = std::get_if<facts::PatternArg::Type>(&a.value)) {
        return fmt::format("Type({})", debug_quoted(t->name.view()));
    }
    return "Free";
}

std::string debug(const facts::FactPattern& p) {
    std::string args;
    append_joined(args, p.args, [&](const facts::PatternArg& a) { args += debug(a); });
    return fmt::format("FactPattern {{ predicate: {}, args: [{}] }}", debug_quoted(p.predicate.view()), args);
}

} // namespace zarn_ast::formatting

// Syntax nodes written back as policy text.
//
// Two modes: the message form writes strings and literal ids exactly as stored (what messages quote),
// the policy form escapes them (`\\`, `\"`, `\n`, `\r`, `\t`, `\0`) so that the text can be written back
// into a policy file and read again. Every node's fmt formatter writes the message form.
#pragma once

#include "base/text.hpp"
#include "zarn_ast/facts.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zarn_ast::formatting {

enum class Mode {
    Message, // strings and ids unchanged
    Policy,  // strings and ids escaped
};

// Escapes a string or literal id for policy text.
std::string escape_string(std::string_view text);

std::string to_zarn(terms::Symbol s, Mode mode = Mode::Message);
std::string to_zarn(const terms::Numeric& n, Mode mode = Mode::Message);
std::string to_zarn(const terms::LiteralValue& l, Mode mode = Mode::Message);
std::string to_zarn(const terms::Value& v, Mode mode = Mode::Message);
std::string to_zarn(const terms::ConcreteValue& v, Mode mode = Mode::Message);
std::string to_zarn(terms::ComparisonOperator op, Mode mode = Mode::Message);
std::string to_zarn(const terms::Call& c, Mode mode = Mode::Message);
std::string to_zarn(const terms::Dictionary& d, Mode mode = Mode::Message);
std::string to_zarn(const terms::Expression& e, Mode mode = Mode::Message);
std::string to_zarn(const rules::Parameter& p, Mode mode = Mode::Message);
std::string to_zarn(const rules::RuleHead& h, Mode mode = Mode::Message);
std::string to_zarn(const rules::Rule& r, Mode mode = Mode::Message);
std::string to_zarn(const facts::Fact& f, Mode mode = Mode::Message);
std::string to_zarn(const facts::PatternArg& a, Mode mode = Mode::Message);
std::string to_zarn(const facts::FactPattern& p, Mode mode = Mode::Message);
template <class T> std::string to_zarn(const Ast<T>& a, Mode mode = Mode::Message) {
    return to_zarn(*a, mode);
}
inline std::string to_zarn(const Ast<std::string>& a, Mode = Mode::Message) {
    return *a;
}

// The display form: the message form of a node.
template <class T> std::string display(const T& node) {
    return to_zarn(node, Mode::Message);
}
// The policy form of a node.
template <class T> std::string to_policy_text(const T& node) {
    return to_zarn(node, Mode::Policy);
}

// Multi-line form of a rule: the body on lines indented by four spaces per level.
std::string to_string_multiline(const rules::Rule& r, Mode mode = Mode::Message);

// Debug forms (for logs and test output): `Integer(5)`, `Variable(Symbol("x"))`,
// `LiteralValue { tag: "T", id: "i" }`, `FactPattern { predicate: "p", args: [Free] }`, ...
// A text in debug quotes: quote, backslash and the usual control escapes, other control
// characters as \u{..}.
using base::text::debug_quoted;
std::string debug(const terms::Value& v);
std::string debug(const terms::ConcreteValue& v);
std::string debug(const terms::LiteralValue& l);
std::string debug(const facts::PatternArg& a);
std::string debug(const facts::FactPattern& p);
std::string debug(terms::Symbol s);
inline std::string_view debug(const SourceInfo& s) {
    return s.debug_name();
}
// A node in tuple notation: `Ast(Number(Integer(5)))`.
template <class T> std::string debug(const Ast<T>& a) {
    return "Ast(" + std::string(debug(*a)) + ")";
}

} // namespace zarn_ast::formatting

namespace zarn_ast::detail {
template <class T> struct ZarnFormatter : fmt::formatter<std::string_view> {
    auto format(const T& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(formatting::to_zarn(v), ctx);
    }
};
} // namespace zarn_ast::detail

template <> struct fmt::formatter<zarn_ast::terms::Symbol> : fmt::formatter<std::string_view> {
    auto format(zarn_ast::terms::Symbol s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(s.view(), ctx);
    }
};
template <>
struct fmt::formatter<zarn_ast::terms::Numeric> : zarn_ast::detail::ZarnFormatter<zarn_ast::terms::Numeric> {
};
template <>
struct fmt::formatter<zarn_ast::terms::LiteralValue>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::terms::LiteralValue> {};
template <>
struct fmt::formatter<zarn_ast::terms::Value> : zarn_ast::detail::ZarnFormatter<zarn_ast::terms::Value> {};
template <>
struct fmt::formatter<zarn_ast::terms::ConcreteValue>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::terms::ConcreteValue> {};
template <>
struct fmt::formatter<zarn_ast::terms::ComparisonOperator>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::terms::ComparisonOperator> {};
template <>
struct fmt::formatter<zarn_ast::terms::Call> : zarn_ast::detail::ZarnFormatter<zarn_ast::terms::Call> {};
template <>
struct fmt::formatter<zarn_ast::terms::Dictionary>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::terms::Dictionary> {};
template <>
struct fmt::formatter<zarn_ast::terms::Expression>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::terms::Expression> {};
template <>
struct fmt::formatter<zarn_ast::rules::Parameter>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::rules::Parameter> {};
template <>
struct fmt::formatter<zarn_ast::rules::RuleHead>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::rules::RuleHead> {};
template <>
struct fmt::formatter<zarn_ast::rules::Rule> : zarn_ast::detail::ZarnFormatter<zarn_ast::rules::Rule> {};
template <>
struct fmt::formatter<zarn_ast::facts::Fact> : zarn_ast::detail::ZarnFormatter<zarn_ast::facts::Fact> {};
template <>
struct fmt::formatter<zarn_ast::facts::PatternArg>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::facts::PatternArg> {};
template <>
struct fmt::formatter<zarn_ast::facts::FactPattern>
    : zarn_ast::detail::ZarnFormatter<zarn_ast::facts::FactPattern> {};

// An `Ast` prints as its node.
template <class T> struct fmt::formatter<zarn_ast::sources::Ast<T>> : fmt::formatter<T> {
    auto format(const zarn_ast::sources::Ast<T>& a, fmt::format_context& ctx) const {
        return fmt::formatter<T>::format(*a, ctx);
    }
};

template <> struct fmt::formatter<zarn_ast::sources::Context> : fmt::formatter<std::string_view> {
    auto format(const zarn_ast::sources::Context& c, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
    }
};

// The debug name of the kind ("SourceInfo::Parser", ...).
template <> struct fmt::formatter<zarn_ast::sources::SourceInfo> : fmt::formatter<std::string_view> {
    auto format(const zarn_ast::sources::SourceInfo& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(s.debug_name(), ctx);
    }
};

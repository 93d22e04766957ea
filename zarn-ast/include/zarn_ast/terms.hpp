// The vocabulary of the syntax tree below rules: names, values, calls and expressions.
#pragma once

#include "zarn_ast/sources.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zarn_ast::terms {

// A name of a variable, predicate, rule, type or dictionary key. Names are interned for the life of
// the process: copies are one pointer, equality and hashing are constant time, and ordering is by the
// bytes of the text.
class Symbol {
public:
    // The empty name.
    Symbol();
    explicit Symbol(std::string_view text);
    // The same as the constructor, for call sites that read better with a named factory.
    static Symbol make(std::string_view text) { return Symbol(text); }

    static Symbol actor();    // "Actor"
    static Symbol resource(); // "Resource"

    const std::string& text() const { return entry_->text; }
    std::string_view view() const { return entry_->text; }
    bool empty() const { return text().empty(); }
    // Names beginning with `_` are temporary (anonymous) variables; the empty name is not.
    bool is_temporary_var() const { return !empty() && text().front() == '_'; }

    std::size_t hash() const noexcept { return entry_->hash; }

    friend bool operator==(Symbol a, Symbol b) noexcept { return a.entry_ == b.entry_; }
    friend std::strong_ordering operator<=>(Symbol a, Symbol b) noexcept;
    friend bool operator==(Symbol a, std::string_view b) noexcept { return a.view() == b; }

    struct Entry {
        std::string text;
        std::size_t hash;
    };

private:
    friend struct parser::detail::ParseState;

    // `key` is the name hash of `text` that the lexer computes while it reads a name.
    Symbol(std::string_view text, std::uint64_t key);
    explicit Symbol(const Entry* entry) : entry_(entry) {}

    const Entry* entry_;
};

} // namespace zarn_ast::terms

// A name is one pointer: nodes hold it in place.
template <> struct zarn_ast::sources::HeldInline<zarn_ast::terms::Symbol> : std::true_type {};

namespace zarn_ast::terms {

// An integer of the policy language: a signed 64-bit value.
struct Numeric {
    std::int64_t value = 0;
    friend auto operator<=>(const Numeric&, const Numeric&) = default;
};

// A typed literal `Tag{"id"}`.
struct LiteralValue {
    Symbol tag;
    std::string id;

    friend bool operator==(const LiteralValue&, const LiteralValue&) = default;
    // By tag text, then id text, byte by byte.
    friend std::strong_ordering operator<=>(const LiteralValue& a, const LiteralValue& b);
};

// The `@current_unix_time` constant.
struct CurrentUnixTime {
    friend auto operator<=>(const CurrentUnixTime&, const CurrentUnixTime&) = default;
};

struct ConcreteValue;

// A term.
struct Value {
    enum class Kind { Number, String, Boolean, CurrentUnixTime, Variable, Literal };
    // Alternatives in kind order: a variable is its `Symbol`, a string its text.
    using Variant = std::variant<Numeric, std::string, bool, CurrentUnixTime, Symbol, LiteralValue>;

    Variant value{Numeric{}};

    static Value number(std::int64_t n) { return Value{Numeric{n}}; }
    static Value string(std::string s) {
        return Value{Variant{std::in_place_type<std::string>, std::move(s)}};
    }
    static Value boolean(bool b) { return Value{Variant{std::in_place_type<bool>, b}}; }
    static Value current_unix_time() { return Value{CurrentUnixTime{}}; }
    static Value variable(Symbol name) { return Value{name}; }
    static Value variable(std::string_view name) { return Value{Symbol(name)}; }
    static Value literal(LiteralValue lit) { return Value{std::move(lit)}; }
    static Value literal(std::string_view tag, std::string id) {
        return Value{LiteralValue{Symbol(tag), std::move(id)}};
    }
    // The same kind and payload as a ground value.
    static Value from(const ConcreteValue& v);

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool is_variable() const { return kind() == Kind::Variable; }
    const Numeric* as_number() const { return std::get_if<Numeric>(&value); }
    const std::string* as_string() const { return std::get_if<std::string>(&value); }
    const bool* as_boolean() const { return std::get_if<bool>(&value); }
    const Symbol* as_variable() const { return std::get_if<Symbol>(&value); }
    const LiteralValue* as_literal() const { return std::get_if<LiteralValue>(&value); }

    friend bool operator==(const Value&, const Value&) = default;
};

// A ground value, as stored in facts. The kind order (Boolean, Literal, Number, String) is the first
// key of the ordering; then false < true, literals by tag then id, numbers as signed integers,
// strings byte by byte.
struct ConcreteValue {
    enum class Kind { Boolean, Literal, Number, String };
    using Variant = std::variant<bool, LiteralValue, std::int64_t, std::string>;

    Variant value{false};

    static ConcreteValue boolean(bool b) { return ConcreteValue{Variant{std::in_place_type<bool>, b}}; }
    static ConcreteValue literal(LiteralValue lit) { return ConcreteValue{std::move(lit)}; }
    static ConcreteValue literal(std::string_view tag, std::string id) {
        return ConcreteValue{LiteralValue{Symbol(tag), std::move(id)}};
    }
    static ConcreteValue number(std::int64_t n) {
        return ConcreteValue{Variant{std::in_place_type<std::int64_t>, n}};
    }
    static ConcreteValue string(std::string s) {
        return ConcreteValue{Variant{std::in_place_type<std::string>, std::move(s)}};
    }

    // Numbers, strings, booleans and literals convert; a variable or `@current_unix_time` fails and
    // is handed back unchanged.
    static std::expected<ConcreteValue, Value> try_from(Value v);

    Kind kind() const { return static_cast<Kind>(value.index()); }
    const bool* as_boolean() const { return std::get_if<bool>(&value); }
    const LiteralValue* as_literal() const { return std::get_if<LiteralValue>(&value); }
    const std::int64_t* as_number() const { return std::get_if<std::int64_t>(&value); }
    const std::string* as_string() const { return std::get_if<std::string>(&value); }

    friend bool operator==(const ConcreteValue&, const ConcreteValue&) = default;
    friend std::strong_ordering operator<=>(const ConcreteValue& a, const ConcreteValue& b);
};

enum class ComparisonOperator {
    GreaterThan,
    GreaterThanOrEqualTo,
    LessThan,
    LessThanOrEqualTo,
    EqualTo,
    NotEqualTo,
};

// A predicate applied to argument terms.
struct Call {
    Symbol name;
    NodeVector<Ast<Value>> args;

    friend bool operator==(const Call&, const Call&) = default;
};

// `{key: Value, ...}`; keys in ascending byte order.
struct Dictionary {
    NodeMap<Symbol, Ast<Symbol>> fields;

    friend bool operator==(const Dictionary&, const Dictionary&) = default;
};

// A rule body or a part of one. Trees may nest very deeply (`not not ... x`): destruction,
// comparison, hashing and printing work without recursion.
struct Expression {
    enum class Kind { In, Unify, Comparison, Or, And, Not, Call, Boolean, Matches, MatchesBang };

    struct In {
        Ast<Value> item;
        Ast<NodeVector<Ast<ConcreteValue>>> list;
    };
    struct Unify {
        Ast<Value> left;
        Ast<Value> right;
    };
    struct Comparison {
        Ast<Value> left;
        Ast<ComparisonOperator> op;
        Ast<Value> right;
    };
    struct Or {
        Ast<Expression> left;
        Ast<Expression> right;
    };
    struct And {
        Ast<Expression> left;
        Ast<Expression> right;
    };
    struct Not {
        Ast<Expression> operand;
    };
    struct Boolean {
        bool value = true;
    };
    // `left matches right`: a variable and a type name.
    struct Matches {
        Ast<Symbol> left;
        Ast<Symbol> right;
    };
    struct MatchesBang {
        Ast<Symbol> left;
        Ast<Symbol> right;
    };

    // Alternatives in kind order; a call is held directly.
    using Variant = std::variant<In, Unify, Comparison, Or, And, Not, Call, Boolean, Matches, MatchesBang>;

    Variant value{Boolean{true}};

    Expression() = default;
    Expression(Variant v) : value(std::move(v)) {}
    // Made straight from one alternative, without a variant to move from.
    template <class Alternative>
    requires(!std::is_same_v<std::remove_cvref_t<Alternative>, Variant> &&
             std::is_constructible_v<Variant, std::in_place_type_t<std::remove_cvref_t<Alternative>>,
                                     Alternative&&>) Expression(Alternative&& alternative)
        : value(std::in_place_type<std::remove_cvref_t<Alternative>>,
                std::forward<Alternative>(alternative)) {}
    // Made in place from what makes one alternative.
    template <class Alternative, class... Args>
    explicit Expression(std::in_place_type_t<Alternative> alternative, Args&&... args)
        : value(alternative, std::forward<Args>(args)...) {}
    Expression(const Expression&) = default;
    Expression(Expression&&) noexcept = default;
    Expression& operator=(const Expression&) = default;
    Expression& operator=(Expression&&) noexcept = default;
    // Releases nested operands with an explicit stack.
    ~Expression();

    static Expression boolean(bool b) { return Expression{Boolean{b}}; }
    static Expression call(Call c) { return Expression{std::move(c)}; }
    static Expression not_(Ast<Expression> operand) { return Expression{Not{std::move(operand)}}; }
    static Expression and_(Ast<Expression> l, Ast<Expression> r) {
        return Expression{And{std::move(l), std::move(r)}};
    }
    static Expression or_(Ast<Expression> l, Ast<Expression> r) {
        return Expression{Or{std::move(l), std::move(r)}};
    }
    static Expression unify(Ast<Value> l, Ast<Value> r) {
        return Expression{Unify{std::move(l), std::move(r)}};
    }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool is_true() const {
        const auto* b = std::get_if<Boolean>(&value);
        return b && b->value;
    }
    const Call* as_call() const { return std::get_if<Call>(&value); }

    // Structural equality, without recursion.
    friend bool operator==(const Expression& a, const Expression& b);
};

// Precedence used for parentheses when printing: or 1, and 2, not 3, = and comparisons 4,
// in and matches 8, calls and booleans 10.
int precedence(Expression::Kind kind);

inline std::size_t hash_combine(std::size_t seed, std::size_t h) noexcept {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Feeds a ground value into a byte sink (anything with `write(const void*, std::size_t)`) in a fixed
// layout, for hashes that must not depend on the process: the kind index as 8 bytes little-endian,
// then a boolean as one byte, a literal as its tag and id texts, a number as 8 bytes little-endian, a
// string as its text; each text is its bytes followed by the byte 0xFF.
template <class Sink> void hash_text(Sink& sink, std::string_view text) {
    sink.write(text.data(), text.size());
    const unsigned char end = 0xFF;
    sink.write(&end, 1);
}
template <class Sink> void hash_u64(Sink& sink, std::uint64_t v) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    sink.write(bytes, 8);
}
template <class Sink> void hash_append(Sink& sink, const ConcreteValue& v) {
    hash_u64(sink, v.value.index());
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, bool>) {
                const unsigned char b = x ? 1 : 0;
                sink.write(&b, 1);
            } else if constexpr (std::is_same_v<X, LiteralValue>) {
                hash_text(sink, x.tag.view());
                hash_text(sink, x.id);
            } else if constexpr (std::is_same_v<X, std::int64_t>) {
                hash_u64(sink, static_cast<std::uint64_t>(x));
            } else {
                hash_text(sink, x);
            }
        },
        v.value);
}

} // namespace zarn_ast::terms

namespace zarn_ast {
using terms::Call;
using terms::ComparisonOperator;
using terms::ConcreteValue;
using terms::Dictionary;
using terms::Expression;
using terms::LiteralValue;
using terms::Numeric;
using terms::Symbol;
using terms::Value;
} // namespace zarn_ast

template <> struct std::hash<zarn_ast::terms::Symbol> {
    std::size_t operator()(zarn_ast::terms::Symbol s) const noexcept { return s.hash(); }
};
template <> struct std::hash<zarn_ast::terms::Numeric> {
    std::size_t operator()(const zarn_ast::terms::Numeric& n) const noexcept {
        return std::hash<std::int64_t>{}(n.value);
    }
};
template <> struct std::hash<zarn_ast::terms::LiteralValue> {
    std::size_t operator()(const zarn_ast::terms::LiteralValue& l) const noexcept;
};
template <> struct std::hash<zarn_ast::terms::CurrentUnixTime> {
    std::size_t operator()(const zarn_ast::terms::CurrentUnixTime&) const noexcept { return 0x5eed; }
};
template <> struct std::hash<zarn_ast::terms::Value> {
    std::size_t operator()(const zarn_ast::terms::Value& v) const noexcept;
};
template <> struct std::hash<zarn_ast::terms::ConcreteValue> {
    std::size_t operator()(const zarn_ast::terms::ConcreteValue& v) const noexcept;
};
template <> struct std::hash<zarn_ast::terms::ComparisonOperator> {
    std::size_t operator()(zarn_ast::terms::ComparisonOperator op) const noexcept {
        return static_cast<std::size_t>(op);
    }
};
template <> struct std::hash<zarn_ast::terms::Call> {
    std::size_t operator()(const zarn_ast::terms::Call& c) const noexcept;
};
template <> struct std::hash<zarn_ast::terms::Expression> {
    std::size_t operator()(const zarn_ast::terms::Expression& e) const noexcept;
};

// The policy parser: recursive descent over the lexer's tokens, building each node where its
// construct is read.
//
// The parser reads one token ahead and takes the next token as soon as it moves past one, so a
// construct is only ever finished (and checked) once the token after it has been read. Two rules
// keep errors the same whatever path the text takes through the parser:
// - a token that cannot continue the text read so far is reported where it stands, before any
//   check of the construct it follows;
// - a check of a finished construct (a reserved name, a typed literal, a repeated key, an
//   assertion's form) runs once the token after it is one that may follow that kind of construct
//   anywhere in the language (see the follow sets below), even where the construct's own place
//   does not allow it; that token is reported only after the check has passed.
//
// Groups in rule bodies nest as deep as the text is long, so bodies are read with a stack of
// open groups on the heap rather than by recursion.

#include "zarn_ast/parser.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "actions.hpp"
#include "parser_state.hpp"
#include "zarn_ast/formatting.hpp"

namespace zarn_ast::parser {
namespace detail {
namespace {

using error::ParseErrorKind;
using lexer::TokenKind;
using terms::ConcreteValue;
using terms::Expression;
using terms::Symbol;
using terms::Value;
using K = TokenKind;

// Sets of token kinds, one bit each.
using KindSet = std::uint64_t;
static_assert(lexer::token_kind_count <= 64);

constexpr KindSet bit(K kind) {
    return KindSet{1} << static_cast<unsigned>(kind);
}
template <class... Kinds> constexpr KindSet kinds(Kinds... k) {
    return (bit(k) | ...);
}

// The kind of the token after the end of the text, which is in no set.
constexpr K end_kind = static_cast<K>(63);
static_assert(static_cast<std::size_t>(end_kind) >= lexer::token_kind_count);

constexpr KindSet comparison_ops = kinds(K::Greater, K::GreaterEqual, K::Less, K::LessEqual, K::NotEqual);
constexpr KindSet annotation_kinds = kinds(K::NonRec, K::NoInline);
// Keywords that may be written as dictionary keys.
constexpr KindSet keyword_keys =
    kinds(K::Type, K::Debug, K::Print, K::In, K::Forall, K::If, K::And, K::Or, K::Not, K::Matches);

// What may follow a name that is not a rule body's call: an argument list, a fixture body, the
// end of a fixture reference, or a dictionary key or value.
constexpr KindSet name_follow =
    kinds(K::Colon, K::Comma, K::LeftParen, K::LeftBrace, K::RightBrace, K::Semicolon);
// What may follow a typed literal, in any of the places a constant or term is written.
constexpr KindSet typed_literal_follow =
    kinds(K::Comma, K::RightBracket, K::RightParen, K::Equals, K::Semicolon, K::In, K::If, K::And, K::Or) |
    comparison_ops;
// What may follow an assertion: the next assertion or the end of the test block.
constexpr KindSet assertion_follow =
    kinds(K::Symbol, K::RightBrace, K::Assert, K::AssertNot) | annotation_kinds;
// What may follow a fixture argument.
constexpr KindSet fixture_arg_follow = kinds(K::Comma, K::RightParen);
// What may follow a dictionary field.
constexpr KindSet dict_field_follow = kinds(K::Comma, K::RightBrace);

terms::ComparisonOperator comparison_of(K kind) {
    switch (kind) {
    case K::Greater:
        return terms::ComparisonOperator::GreaterThan;
    case K::GreaterEqual:
        return terms::ComparisonOperator::GreaterThanOrEqualTo;
    case K::Less:
        return terms::ComparisonOperator::LessThan;
    case K::LessEqual:
        return terms::ComparisonOperator::LessThanOrEqualTo;
    default:
        return terms::ComparisonOperator::NotEqualTo;
    }
}

// The built-in predicates that shorthand bodies call.
const Symbol& expand_name() {
    static const Symbol name("expand");
    return name;
}
const Symbol& on_name() {
    static const Symbol name("on");
    return name;
}
const Symbol& global_name() {
    static const Symbol name("global");
    return name;
}

// A ground value as a term, moving its text.
Value term_of(ConcreteValue constant) {
    switch (constant.kind()) {
    case ConcreteValue::Kind::Boolean:
        return Value::boolean(*constant.as_boolean());
    case ConcreteValue::Kind::Literal:
        return Value{Value::Variant(std::in_place_type<terms::LiteralValue>,
                                    std::move(std::get<terms::LiteralValue>(constant.value)))};
    case ConcreteValue::Kind::Number:
        return Value::number(*constant.as_number());
    case ConcreteValue::Kind::String:
        return Value::string(std::move(std::get<std::string>(constant.value)));
    }
    return Value::from(constant);
}

// One token; `text` is a symbol's word or a string's content, valid for the whole parse. The
// lexer fills in the token's own fields in place: copying them out of a record it has just
// written would wait on its stores.
struct Token : lexer::TokenView {
    Span span() const { return Span{start, end}; }
    // At the end of the text the kind is past every real kind, so that it matches no kind nor
    // set of kinds.
    bool end_of_text() const { return kind == end_kind; }
};

// An expression with the span of the text it was read from, which for a group includes its
// parentheses (the node itself spans what is inside them).
struct Operand {
    Built<Expression> node;
    Span span;
};

// A rule head read so far; its parameters wait in the parser until the head is stored.
struct Head {
    Symbol name;
    AnnotationFlags flags;
    Span span;
};

// Reads items made from built parts one after another, for a list made from them in one step: the
// list is allocated once, at its exact length, and each item made in its place without the checks
// of a list that grows. A node reference is made as it is read and moved into the list, so that it
// stays lent: a copy would count.
template <class From, class Make> struct MadeReader {
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::invoke_result_t<const Make&, const From&>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    // Converts to the item, so that the list makes it right in its place: an item returned by the
    // reader would be moved there.
    struct reference {
        const From* at;
        const Make* make;
        operator value_type() const { return (*make)(*at); }
    };

    const From* at;
    Make make;

    reference operator*() const { return reference{at, &make}; }
    MadeReader& operator++() {
        ++at;
        return *this;
    }
    MadeReader operator++(int) {
        MadeReader before = *this;
        ++at;
        return before;
    }
    friend bool operator==(const MadeReader& a, const MadeReader& b) { return a.at == b.at; }
};

// A list of the items that `make` makes from each of `first` to `last`.
template <class List, class From, class Make, class... Alloc>
List made_list(const From* first, const From* last, const Make& make, const Alloc&... alloc) {
    return List(MadeReader<From, Make>{first, make}, MadeReader<From, Make>{last, make}, alloc...);
}

// Converts to the value that `make` returns, so that a list emplacing it makes the value right in its
// place: a value returned and then added would be moved there once more.
template <class Make> struct MadeInPlace {
    Make make;
    operator std::invoke_result_t<Make&>() { return make(); }
};

// Adds to `list` an item that holds the `Alt` which `make` returns, made right in its place in the list:
// an alternative made first would be moved into its item, and the item into the list.
template <class Alt, class Item, class Make> void add_made(std::vector<Item>& list, Make&& make) {
    list.emplace_back(MadeInPlace{[&] {
        return Item{typename Item::Variant(std::in_place_type<Alt>, MadeInPlace{std::forward<Make>(make)})};
    }});
}

struct BuiltParameter {
    Built<Value> term;
    std::optional<Built<Symbol>> specializer;
};

class Parser : private lexer::FeedWatcher {
public:
    explicit Parser(ParseState& state) : state_(state), lexer_(state.source->src, 0, this) {}

    std::vector<Line> parse() {
        std::vector<Line> lines;
        // A rough count of lines (a line takes a hundred or two bytes), so that the list is
        // not moved over and over as it grows.
        lines.reserve(state_.source->src.size() / 128);
        advance();
        while (!cur_.end_of_text()) {
            line(lines);
        }
        return lines;
    }

private:
    // ---- Tokens

    // What the lexer yields needs no look: it has told the parser of anything but a plain token
    // before it returns, so that the common path ends where the lexer's readers return.
    void advance() { lexer_.feed(cur_); }

    // A rebuilt string's content lives in the lexer's buffer only until the next token is read, so it
    // is kept here.
    void rebuilt(lexer::TokenView& token) override { token.text = state_.unescaped.emplace_back(token.text); }
    // The lexer leaves the token as it was at the end of the text: its end is still that of the last
    // token, where a premature end is reported.
    void ended(lexer::TokenView& token) override {
        token.kind = end_kind;
        token.start = token.end;
    }
    // A lexer error ends the parse as soon as its token is read, before the token before it is used.
    void failed() override { fail(lexer_.take_error()); }

    bool at(K kind) const { return cur_.kind == kind; }
    bool at_any(KindSet set) const { return (set & bit(cur_.kind)) != 0; }

    // Field by field: the lexer has just stored the fields one by one, and a copy of the whole
    // token in wide loads that each span several of those stores would wait for them to land.
    Token take() {
        Token token;
        token.kind = cur_.kind;
        token.boolean = cur_.boolean;
        token.integer = cur_.integer;
        token.text = cur_.text;
        token.start = cur_.start;
        token.end = cur_.end;
        advance();
        return token;
    }
    Token expect(K kind) {
        if (!at(kind)) {
            unexpected();
        }
        return take();
    }
    // `expect` for a caller that only needs the token to be there: no copy of it is made.
    void consume(K kind) {
        if (!at(kind)) {
            unexpected();
        }
        advance();
    }
    void need(KindSet set) {
        if (!at_any(set)) {
            unexpected();
        }
    }

    // The token just read cannot continue the text. Its written form is recovered by lexing it
    // again from its start.
    [[noreturn]] void unexpected() {
        if (cur_.end_of_text()) {
            fail(ParseErrorKind::UnrecognizedEOF{cur_.end});
        }
        const std::size_t start = cur_.start;
        std::string text;
        if (auto again = lexer::Lexer(state_.source->src, start).next(); again && *again) {
            text = lexer::to_string((*again)->token);
        }
        if (cur_.kind == K::In || cur_.kind == K::Debug) {
            fail(ParseErrorKind::ReservedWord{std::move(text), start});
        }
        fail(ParseErrorKind::UnrecognizedToken{std::move(text), start});
    }

    template <class T> Built<std::remove_cvref_t<T>> node(const Span& span, T&& value) {
        return state_.node(span, std::forward<T>(value));
    }
    // An expression node whose alternative `Alt` is made right in its node from references to `parts`:
    // an alternative made first would be moved into its node, reference by reference.
    template <class Alt, class... Parts> Built<Expression> expr(const Span& span, const Parts&... parts) {
        return state_.make<Expression>(span, std::in_place_type<Alt>,
                                       MadeInPlace{[&] { return Alt{edge(parts)...}; }});
    }
    template <class T> Ast<T> edge(const Built<T>& built) { return state_.edge(built); }
    template <class T> Ast<T> root(const Built<T>& built) { return state_.root(built); }

    Built<Value> var(const Token& word) {
        return state_.value<Symbol>(word.span(), variable(state_, word.text, word.hash));
    }
    Built<Value> string_value(const Token& text) {
        return state_.value<std::string>(text.span(), OwnedText{text.text});
    }
    // A call node of `name` with the nodes from `first` to `last` as its arguments, the call made right
    // in its node.
    Built<Expression> call_node(const Span& span, const Symbol& name, const Built<Value>* first,
                                const Built<Value>* last) {
        return state_.make<Expression>(span, std::in_place_type<terms::Call>, MadeInPlace{[&] {
                                           return terms::Call{name, edges(first, last)};
                                       }});
    }
    // A call of one of the shorthand forms' built-in predicates.
    template <class... Values>
    Built<Expression> builtin_call(const Span& span, const Symbol& name, const Values&... args) {
        const Built<Value> built[] = {args...};
        return call_node(span, name, std::begin(built), std::end(built));
    }

    // ---- Top level

    void line(std::vector<Line>& lines) {
        if (cur_.end_of_text()) {
            unexpected();
        }
        switch (cur_.kind) {
        case K::Symbol: {
            const Token word = take();
            if (at(K::LeftParen)) {
                const Symbol rule_name = name(state_, word.text, word.hash, word.start);
                rule_line(lines, head_rest(rule_name, word.start, AnnotationFlags{}));
            } else if (at(K::Symbol)) {
                resource_block(lines, word);
            } else {
                unexpected();
            }
            return;
        }
        case K::NonRec:
        case K::NoInline: {
            const std::size_t begin = cur_.start;
            const AnnotationFlags flags = annotations();
            Token word;
            const Symbol rule_name = checked_name(word);
            rule_line(lines, head_rest(rule_name, begin, flags));
            return;
        }
        case K::Global: {
            const Token global = take();
            consume(K::LeftBrace);
            auto items = block_body();
            const Token close = take();
            const Span span{global.start, close.end};
            add_made<rules::ResourceBlock>(lines, [&] {
                return rules::ResourceBlock{root(node(span, rules::BlockType::Resource)),
                                            root(node(span, global_name())),
                                            {},
                                            std::move(items)};
            });
            return;
        }
        case K::Declare: {
            take();
            Token word;
            const Symbol declared = checked_name(word);
            consume(K::LeftParen);
            std::vector<Symbol> types;
            if (!at(K::RightParen)) {
                for (;;) {
                    const Token type = expect(K::Symbol);
                    types.push_back(state_.intern(type.text, type.hash));
                    if (at(K::RightParen)) {
                        break;
                    }
                    consume(K::Comma);
                }
            }
            const Token close = take();
            consume(K::Semicolon);
            add_made<rules::Declaration>(lines, [&] {
                return rules::Declaration{declared, std::move(types), state_.info(word.start, close.end)};
            });
            return;
        }
        case K::Test:
            take();
            if (at(K::String)) {
                test_block(lines);
            } else if (at(K::Fixture)) {
                fixture(lines);
            } else {
                unexpected();
            }
            return;
        default:
            unexpected();
        }
    }

    void rule_line(std::vector<Line>& lines, const Head& head) {
        if (at(K::If)) {
            take();
            const Operand body = rule_body();
            consume(K::Semicolon);
            add_made<rules::Rule>(
                lines, [&] { return make_rule(state_, head_in_line(head), head.span, root(body.node)); });
        } else if (at(K::Semicolon)) {
            take();
            add_made<rules::Rule>(
                lines, [&] { return make_rule(state_, head_in_line(head), head.span, std::nullopt); });
        } else {
            unexpected();
        }
    }

    // A name outside rule bodies: `_` is reserved, which is checked once the next token may
    // follow a name.
    Symbol checked_name(Token& word) {
        word = expect(K::Symbol);
        need(name_follow);
        return name(state_, word.text, word.hash, word.start);
    }

    // Items separated by single commas up to a closing parenthesis, which is left for the caller to
    // take; any other token after an item is unexpected.
    template <class ReadItem> void comma_list_to_paren(ReadItem&& read_item) {
        if (at(K::RightParen)) {
            return;
        }
        for (;;) {
            read_item();
            if (at(K::Comma)) {
                take();
                continue;
            }
            if (at(K::RightParen)) {
                return;
            }
            unexpected();
        }
    }

    AnnotationFlags annotations() {
        AnnotationFlags flags;
        while (at_any(annotation_kinds)) {
            (at(K::NonRec) ? flags.nonrec : flags.noinline) = true;
            take();
        }
        return flags;
    }

    // A rule head after its name: the parameter list.
    Head head_rest(Symbol rule_name, std::size_t begin, AnnotationFlags flags) {
        consume(K::LeftParen);
        params_.clear();
        comma_list_to_paren([&] { params_.emplace_back(MadeInPlace{[&] { return parameter(); }}); });
        const Token close = take();
        return Head{rule_name, flags, Span{begin, close.end}};
    }

    // The head read last, its parameters' references kept by the line (`root`) or stored in a node
    // (`edge`).
    template <bool InLine> rules::RuleHead rule_head(const Head& head) {
        const auto ref = [this](const auto& built) {
            if constexpr (InLine) {
                return root(built);
            } else {
                return edge(built);
            }
        };
        const auto make_param = [&](const BuiltParameter& param) {
            rules::Parameter made{ref(param.term), std::nullopt};
            if (param.specializer) {
                made.specializer = ref(*param.specializer);
            }
            return made;
        };
        return rules::RuleHead{head.name,
                               made_list<std::vector<rules::Parameter>>(
                                   params_.data(), params_.data() + params_.size(), make_param),
                               head.flags.nonrec, head.flags.noinline};
    }
    rules::RuleHead head_in_line(const Head& head) { return rule_head<true>(head); }
    rules::RuleHead head_in_node(const Head& head) { return rule_head<false>(head); }

    // An annotated or plain rule head, as assertions write it.
    Head head() {
        const std::size_t begin = cur_.start;
        const AnnotationFlags flags = annotations();
        Token word;
        const Symbol rule_name = checked_name(word);
        return head_rest(rule_name, begin, flags);
    }

    BuiltParameter parameter() {
        if (!at(K::Symbol)) {
            return BuiltParameter{term_without_symbol(), std::nullopt};
        }
        const Token word = take();
        if (at(K::LeftBrace)) {
            return BuiltParameter{typed_term(word), std::nullopt};
        }
        if (at(K::Colon)) {
            const Built<Value> term = var(word);
            take();
            const Token type = expect(K::Symbol);
            return BuiltParameter{term, node(type.span(), state_.intern(type.text, type.hash))};
        }
        if (at_any(kinds(K::Comma, K::RightParen))) {
            return BuiltParameter{var(word), std::nullopt};
        }
        unexpected();
    }

    // ---- Terms and constants

    // A term; a word is a variable unless a typed literal's `{` follows it.
    Built<Value> term() {
        if (!at(K::Symbol)) {
            return term_without_symbol();
        }
        const Token word = take();
        if (at(K::LeftBrace)) {
            return typed_term(word);
        }
        return var(word);
    }

    // A typed literal as a term, after its type word.
    Built<Value> typed_term(const Token& type) {
        Span span;
        return state_.read_node<Value>(span, [&] { return term_of(typed_literal(type, span)); });
    }

    Built<Value> term_without_symbol() {
        if (cur_.end_of_text()) {
            unexpected();
        }
        switch (cur_.kind) {
        case K::String: {
            const Token text = take();
            return string_value(text);
        }
        case K::Boolean: {
            const Token value = take();
            return state_.value<bool>(value.span(), value.boolean);
        }
        case K::Integer:
        case K::Plus:
        case K::Minus: {
            Span span;
            const std::int64_t value = signed_integer(span);
            return state_.value<terms::Numeric>(span, terms::Numeric{value});
        }
        case K::CurrentUnixTime: {
            const Token now = take();
            return state_.value<terms::CurrentUnixTime>(now.span());
        }
        default:
            unexpected();
        }
    }

    // The lexer yields no value above the largest signed 64-bit value, so negating cannot overflow.
    std::int64_t signed_integer(Span& span) {
        if (at(K::Integer)) {
            const Token value = take();
            span = value.span();
            return value.integer;
        }
        const Token sign = take();
        const Token value = expect(K::Integer);
        span = Span{sign.start, value.end};
        return sign.kind == K::Minus ? -value.integer : value.integer;
    }

    // `T{...}` after its type word, with the `{` next; `span` is set to the literal's span. The value is
    // returned as it is made, so that callers can make it right where it is kept.
    ConcreteValue typed_literal(const Token& type, Span& span) {
        take();
        enum class Form { Name, String, Boolean, Integer } form;
        Token id;
        std::int64_t integer = 0;
        if (cur_.end_of_text()) {
            unexpected();
        }
        switch (cur_.kind) {
        case K::Symbol:
            form = Form::Name;
            id = take();
            break;
        case K::String:
            form = Form::String;
            id = take();
            break;
        case K::Boolean:
            form = Form::Boolean;
            id = take();
            break;
        case K::Integer:
        case K::Plus:
        case K::Minus: {
            form = Form::Integer;
            Span span;
            integer = signed_integer(span);
            id.start = span.begin;
            break;
        }
        default:
            unexpected();
        }
        const Token close = expect(K::RightBrace);
        need(typed_literal_follow);
        span = Span{type.start, close.end};
        switch (form) {
        case Form::Name:
            typed_name_literal(id.text, id.start);
        case Form::String:
            return typed_string_literal(type.text, type.hash, type.start, id.text, id.start);
        case Form::Boolean:
            return typed_boolean_literal(type.text, type.start, id.boolean, id.start);
        case Form::Integer:
            break;
        }
        return typed_integer_literal(type.text, type.start, integer, id.start);
    }

    // A ground value; `span` is set to its span.
    ConcreteValue constant(Span& span) {
        if (cur_.end_of_text()) {
            unexpected();
        }
        switch (cur_.kind) {
        case K::Boolean: {
            const Token value = take();
            span = value.span();
            return ConcreteValue::boolean(value.boolean);
        }
        case K::String: {
            const Token text = take();
            span = text.span();
            return ConcreteValue{
                ConcreteValue::Variant(std::in_place_type<std::string>, OwnedText{text.text})};
        }
        case K::Integer:
        case K::Plus:
        case K::Minus:
            return ConcreteValue::number(signed_integer(span));
        case K::Symbol: {
            const Token type = take();
            if (!at(K::LeftBrace)) {
                unexpected();
            }
            return typed_literal(type, span);
        }
        default:
            unexpected();
        }
    }

    // `[` items `]`, where items are separated by one or more commas and may end with commas.
    // The items wait in `scratch` until the list's length is known.
    template <class Item>
    Built<NodeVector<Ast<Item>>> bracketed(Built<Item> (Parser::*item)(), std::vector<Built<Item>>& scratch) {
        const Token open = expect(K::LeftBracket);
        scratch.clear();
        if (!at(K::RightBracket)) {
            scratch.emplace_back(MadeInPlace{[&] { return (this->*item)(); }});
            for (;;) {
                if (at(K::Comma)) {
                    take();
                    if (!at(K::Comma) && !at(K::RightBracket)) {
                        scratch.emplace_back(MadeInPlace{[&] { return (this->*item)(); }});
                    }
                    continue;
                }
                if (at(K::RightBracket)) {
                    break;
                }
                unexpected();
            }
        }
        const Token close = take();
        return node(Span{open.start, close.end}, edges(scratch));
    }

    // References in the arena to the nodes in `built`, at its exact length.
    template <class T> NodeVector<Ast<T>> edges(const std::vector<Built<T>>& built) {
        return edges(built.data(), built.data() + built.size());
    }
    template <class T> NodeVector<Ast<T>> edges(const Built<T>* first, const Built<T>* last) {
        return made_list<NodeVector<Ast<T>>>(
            first, last, [this](const Built<T>& built) { return edge(built); },
            NodeAllocator<Ast<T>>(state_.arena));
    }

    Built<ConcreteValue> constant_item() {
        Span span;
        return state_.read_node<ConcreteValue>(span, [&] { return constant(span); });
    }

    Built<std::string> string_item() {
        const Token text = expect(K::String);
        return state_.make<std::string>(text.span(), OwnedText{text.text});
    }

    // ---- Rule bodies: `or` groups to the left, `and` to the right, `not` takes one comparison
    // or group.

    struct Group {
        std::size_t open = 0;
        std::optional<std::size_t> negated_at;
        std::optional<Operand> disjunction;
        std::vector<Operand> conjuncts;

        void reset() {
            negated_at.reset();
            disjunction.reset();
            conjuncts.clear();
        }
    };

    // Opens a group one level deeper, reusing the lists of an earlier group at that depth.
    template <class G> static G& push_group(std::vector<G>& groups, std::size_t& depth) {
        if (depth == groups.size()) {
            groups.emplace_back();
        }
        G& group = groups[depth++];
        group.reset();
        return group;
    }

    // Operands joined by `and`, grouped to the right.
    Operand conjunction(std::vector<Operand>& operands) {
        Operand result = std::move(operands.back());
        for (std::size_t i = operands.size() - 1; i-- > 0;) {
            const Span span{operands[i].span.begin, result.span.end};
            result = Operand{expr<Expression::And>(span, operands[i].node, result.node), span};
        }
        operands.clear();
        return result;
    }

    Operand negated(std::size_t at, Operand operand) {
        const Span span{at, operand.span.end};
        return Operand{expr<Expression::Not>(span, operand.node), span};
    }

    Operand rule_body() {
        std::size_t depth = 0;
        push_group(groups_, depth);
        std::optional<std::size_t> negated_at;
        for (;;) {
            if (at(K::Not)) {
                negated_at = cur_.start;
                take();
            }
            if (at(K::LeftParen)) {
                Group& group = push_group(groups_, depth);
                group.open = cur_.start;
                group.negated_at = negated_at;
                negated_at.reset();
                take();
                continue;
            }
            Operand operand = comparison();
            if (negated_at) {
                operand = negated(*negated_at, std::move(operand));
                negated_at.reset();
            }
            for (;;) {
                Group& group = groups_[depth - 1];
                if (group.conjuncts.empty() && !group.disjunction && !at_any(kinds(K::And, K::Or))) {
                    // A group of one operand: nothing to join.
                    if (depth == 1) {
                        return operand;
                    }
                    const Token close = expect(K::RightParen);
                    operand = Operand{std::move(operand.node), Span{group.open, close.end}};
                    const auto group_negated_at = group.negated_at;
                    --depth;
                    if (group_negated_at) {
                        operand = negated(*group_negated_at, std::move(operand));
                    }
                    continue;
                }
                group.conjuncts.push_back(std::move(operand));
                if (at(K::And)) {
                    take();
                    break;
                }
                Operand conj = conjunction(group.conjuncts);
                if (group.disjunction) {
                    const Span span{group.disjunction->span.begin, conj.span.end};
                    group.disjunction =
                        Operand{expr<Expression::Or>(span, group.disjunction->node, conj.node), span};
                } else {
                    group.disjunction = std::move(conj);
                }
                if (at(K::Or)) {
                    take();
                    break;
                }
                if (depth == 1) {
                    return std::move(*group.disjunction);
                }
                const Token close = expect(K::RightParen);
                operand = Operand{std::move(group.disjunction->node), Span{group.open, close.end}};
                const auto group_negated_at = group.negated_at;
                --depth;
                if (group_negated_at) {
                    operand = negated(*group_negated_at, std::move(operand));
                }
            }
        }
    }

    // A comparison, unification, `in`, `matches`, call or boolean.
    Operand comparison() {
        if (at(K::Boolean)) {
            const Token value = take();
            if (!at_any(comparison_ops | kinds(K::Equals, K::In))) {
                return Operand{state_.make<Expression>(value.span(), Expression::Boolean{value.boolean}),
                               value.span()};
            }
            return comparison_rest(state_.value<bool>(value.span(), value.boolean));
        }
        if (!at(K::Symbol)) {
            return comparison_rest(term_without_symbol());
        }
        const Token word = take();
        if (at(K::LeftParen)) {
            const Symbol called = name(state_, word.text, word.hash, word.start);
            return call_rest(called, word.start);
        }
        if (at(K::LeftBrace)) {
            return comparison_rest(typed_term(word));
        }
        if (at(K::Matches)) {
            take();
            const Token right = expect(K::Symbol);
            const Span span{word.start, right.end};
            const auto left = node(word.span(), state_.intern(word.text, word.hash));
            return Operand{expr<Expression::Matches>(
                               span, left, node(right.span(), state_.intern(right.text, right.hash))),
                           span};
        }
        if (at_any(comparison_ops | kinds(K::Equals, K::In))) {
            return comparison_rest(var(word));
        }
        unexpected();
    }

    Operand comparison_rest(const Built<Value>& left) {
        const std::size_t begin = left.span.begin;
        if (at(K::Equals)) {
            take();
            const Built<Value> right = term();
            const Span span{begin, right.span.end};
            return Operand{expr<Expression::Unify>(span, left, right), span};
        }
        if (at_any(comparison_ops)) {
            const Token op = take();
            const Built<Value> right = term();
            const Span span{begin, right.span.end};
            return Operand{
                expr<Expression::Comparison>(span, left, node(op.span(), comparison_of(op.kind)), right),
                span};
        }
        if (at(K::In)) {
            take();
            const auto list = bracketed(&Parser::constant_item, list_constants_);
            const Span span{begin, list.span.end};
            return Operand{expr<Expression::In>(span, left, list), span};
        }
        unexpected();
    }

    // A call after its name, from its argument list on.
    Operand call_rest(Symbol called, std::size_t begin) {
        take();
        call_args_.clear();
        comma_list_to_paren([&] { call_args_.emplace_back(MadeInPlace{[&] { return term(); }}); });
        const Token close = take();
        const Span span{begin, close.end};
        return Operand{call_node(span, called, call_args_.data(), call_args_.data() + call_args_.size()),
                       span};
    }

    // ---- Resource blocks

    void resource_block(std::vector<Line>& lines, const Token& kind_word) {
        const rules::BlockType kind = block_kind(kind_word.text, kind_word.start);
        const Token block_name = take();
        std::vector<Ast<Symbol>> extends;
        if (at(K::Extends)) {
            take();
            const Token first = expect(K::Symbol);
            extends.push_back(root(node(first.span(), state_.intern(first.text, first.hash))));
            for (;;) {
                if (at(K::Comma)) {
                    take();
                    if (at(K::Symbol)) {
                        const Token parent = take();
                        extends.push_back(root(node(parent.span(), state_.intern(parent.text, parent.hash))));
                    }
                    continue;
                }
                if (at(K::LeftBrace)) {
                    break;
                }
                unexpected();
            }
        }
        consume(K::LeftBrace);
        auto items = block_body();
        const Token close = take();
        add_made<rules::ResourceBlock>(lines, [&] {
            return rules::ResourceBlock{
                root(node(kind_word.span(), kind)),
                root(node(Span{kind_word.start, close.end}, state_.intern(block_name.text, block_name.hash))),
                std::move(extends), std::move(items)};
        });
    }

    // Items up to the block's `}`, which is left to read.
    std::vector<rules::BlockItem> block_body() {
        std::vector<rules::BlockItem> items;
        // The blocks of one policy tend to be alike: room for as many items as the last one had.
        items.reserve(block_items_hint_);
        while (!at(K::RightBrace)) {
            block_item(items);
        }
        block_items_hint_ = items.size();
        return items;
    }

    void block_item(std::vector<rules::BlockItem>& items) {
        AnnotationFlags flags;
        const bool annotated = at_any(annotation_kinds);
        if (annotated) {
            flags = annotations();
        }
        Built<Value> head;
        if (at(K::Symbol)) {
            const Token word = take();
            if (!annotated && at(K::Equals)) {
                take();
                const auto declared = node(word.span(), state_.intern(word.text, word.hash));
                if (at(K::LeftBracket)) {
                    const auto values = bracketed(&Parser::string_item, list_strings_);
                    add_made<rules::ListDeclaration>(items, [&] {
                        return rules::ListDeclaration{root(declared), root(values)};
                    });
                } else if (at(K::LeftBrace)) {
                    const auto value = dictionary();
                    add_made<rules::DictDeclaration>(items, [&] {
                        return rules::DictDeclaration{root(declared), root(value)};
                    });
                } else {
                    unexpected();
                }
                consume(K::Semicolon);
                return;
            }
            if (at(K::LeftBrace)) {
                head = typed_term(word);
            } else if (at(K::If)) {
                head = var(word);
            } else {
                unexpected();
            }
        } else {
            head = term_without_symbol();
        }
        consume(K::If);
        const Operand body = shorthand_body();
        consume(K::Semicolon);
        add_made<rules::ShorthandRule>(items, [&] {
            return rules::ShorthandRule{root(head), root(body.node), flags.nonrec, flags.noinline};
        });
    }

    Built<terms::Dictionary> dictionary() {
        const Token open = take();
        DictFields fields(NodeAllocator<DictFields::value_type>(state_.arena));
        if (!at(K::RightBrace)) {
            const std::size_t first = cur_.start;
            add_dict_field(fields, dict_field(), first);
            for (;;) {
                if (at(K::Comma)) {
                    take();
                    if (!at(K::Comma) && !at(K::RightBrace)) {
                        add_dict_field(fields, dict_field(), first);
                    }
                    continue;
                }
                if (at(K::RightBrace)) {
                    break;
                }
                unexpected();
            }
        }
        const Token close = take();
        return node(Span{open.start, close.end}, terms::Dictionary{std::move(fields)});
    }

    std::pair<Symbol, Ast<Symbol>> dict_field() {
        if (at(K::Symbol)) {
            Token key_word;
            const Symbol key = checked_name(key_word);
            if (at(K::Colon)) {
                take();
                Token value_word;
                const Symbol value = checked_name(value_word);
                need(dict_field_follow);
                return {key, edge(node(value_word.span(), value))};
            }
            need(dict_field_follow);
            return {key, edge(node(key_word.span(), key))};
        }
        if (at_any(keyword_keys)) {
            const Token keyword = take();
            consume(K::Colon);
            Token value_word;
            const Symbol value = checked_name(value_word);
            need(dict_field_follow);
            return {state_.intern(lexer::terminal_name(keyword.kind)), edge(node(value_word.span(), value))};
        }
        unexpected();
    }

    // ---- Shorthand bodies: calls, `global x`, `x on y` and values, joined by `and` and `or`,
    // both grouping to the right.

    struct ShorthandGroup {
        std::size_t open = 0;
        std::vector<Operand> disjuncts;
        std::vector<Operand> conjuncts;

        void reset() {
            disjuncts.clear();
            conjuncts.clear();
        }
    };

    Operand shorthand_body() {
        std::size_t depth = 0;
        Operand operand;
        if (at(K::LeftParen)) {
            push_group(shorthand_groups_, depth);
            operand = grouped_shorthand_operand(depth);
        } else {
            operand = shorthand_operand();
            // A body of one operand, as most are, has nothing to join and needs no group.
            if (!at_any(kinds(K::And, K::Or))) {
                return operand;
            }
            push_group(shorthand_groups_, depth);
        }
        for (;;) {
            for (;;) {
                ShorthandGroup& group = shorthand_groups_[depth - 1];
                if (group.conjuncts.empty() && group.disjuncts.empty() && !at_any(kinds(K::And, K::Or))) {
                    // A group of one operand: nothing to join.
                    if (depth == 1) {
                        return operand;
                    }
                    const Token close = expect(K::RightParen);
                    operand = Operand{std::move(operand.node), Span{group.open, close.end}};
                    --depth;
                    continue;
                }
                group.conjuncts.push_back(std::move(operand));
                if (at(K::And)) {
                    take();
                    break;
                }
                group.disjuncts.push_back(conjunction(group.conjuncts));
                if (at(K::Or)) {
                    take();
                    break;
                }
                Operand result = std::move(group.disjuncts.back());
                for (std::size_t i = group.disjuncts.size() - 1; i-- > 0;) {
                    const Span span{group.disjuncts[i].span.begin, result.span.end};
                    result = Operand{expr<Expression::Or>(span, group.disjuncts[i].node, result.node), span};
                }
                group.disjuncts.clear();
                if (depth == 1) {
                    return result;
                }
                const Token close = expect(K::RightParen);
                operand = Operand{std::move(result.node), Span{group.open, close.end}};
                --depth;
            }
            operand = grouped_shorthand_operand(depth);
        }
    }

    // The next operand of a shorthand body, after the groups that open before it.
    Operand grouped_shorthand_operand(std::size_t& depth) {
        while (at(K::LeftParen)) {
            push_group(shorthand_groups_, depth).open = cur_.start;
            take();
        }
        return shorthand_operand();
    }

    Operand shorthand_operand() {
        if (at(K::Global)) {
            const Token global = take();
            const Built<Value> value = shorthand_value();
            const Span span{global.start, value.span.end};
            return Operand{builtin_call(span, global_name(), value), span};
        }
        // One call of the rest for both kinds of value, so that it is made in line with the value at
        // hand rather than handed over through memory.
        Built<Value> value;
        if (at(K::Symbol)) {
            const Token word = take();
            if (at(K::LeftParen)) {
                const Symbol called = name(state_, word.text, word.hash, word.start);
                return call_rest(called, word.start);
            }
            value = var(word);
        } else if (at(K::String)) {
            const Token text = take();
            value = string_value(text);
        } else {
            unexpected();
        }
        return shorthand_value_rest(value);
    }

    Operand shorthand_value_rest(const Built<Value>& value) {
        const Span first = value.span;
        if (!at(K::On)) {
            return Operand{builtin_call(first, expand_name(), value), first};
        }
        take();
        const Built<Value> other = shorthand_value();
        const Span span{first.begin, other.span.end};
        return Operand{builtin_call(span, on_name(), value, other), span};
    }

    Built<Value> shorthand_value() {
        if (at(K::Symbol)) {
            const Token word = take();
            return var(word);
        }
        const Token text = expect(K::String);
        return string_value(text);
    }

    // ---- Test blocks and fixtures

    void test_block(std::vector<Line>& lines) {
        const Token test_name = take();
        consume(K::LeftBrace);
        std::vector<rules::SetupItem> setup;
        if (at(K::Setup)) {
            setup = setup_block();
        }
        std::vector<rules::Assertion> assertions;
        do {
            assertions.push_back(assertion());
        } while (!at(K::RightBrace));
        take();
        add_made<rules::TestBlock>(lines, [&] {
            return rules::TestBlock{
                root(state_.make<std::string>(test_name.span(), OwnedText{test_name.text})), std::move(setup),
                std::move(assertions)};
        });
    }

    std::vector<rules::SetupItem> setup_block() {
        take();
        consume(K::LeftBrace);
        std::vector<rules::SetupItem> items;
        while (!at(K::RightBrace)) {
            if (at(K::Fixture)) {
                take();
                Token word;
                const Symbol fixture_name = checked_name(word);
                consume(K::Semicolon);
                items.push_back(rules::SetupItem{root(node(word.span(), fixture_name))});
            } else if (at(K::Symbol)) {
                items.push_back(rules::SetupItem{root(fixture_fact())});
            } else {
                unexpected();
            }
        }
        take();
        return items;
    }

    rules::Assertion assertion() {
        if (at(K::Assert) || at(K::AssertNot)) {
            const bool negative = at(K::AssertNot);
            take();
            const Head asserted = head();
            if (at(K::Semicolon)) {
                take();
                auto head_node = root(node(asserted.span, head_in_node(asserted)));
                if (negative) {
                    return rules::Assertion{rules::AssertNot{std::move(head_node)}};
                }
                return rules::Assertion{rules::Assert{std::move(head_node)}};
            }
            if (at(K::Iff)) {
                const Token iff = take();
                const Operand body = rule_body();
                consume(K::Semicolon);
                if (negative) {
                    need(assertion_follow);
                    fail(ParseErrorKind::GenericTestError{iff.start, "iff",
                                                          "`iff` clauses are not supported in `assert_not`"});
                }
                return rules::Assertion{rules::AssertIff{root(node(asserted.span, head_in_node(asserted))),
                                                         root(body.node),
                                                         state_.info(asserted.span.begin, body.span.end)}};
            }
            if (!negative && at(K::If)) {
                const Token if_word = take();
                rule_body();
                consume(K::Semicolon);
                need(assertion_follow);
                fail(ParseErrorKind::GenericTestError{
                    if_word.start, "if", "`if` is not valid in assertions (hint: did you mean `iff`?)"});
            }
            unexpected();
        }
        if (!at(K::Symbol) && !at_any(annotation_kinds)) {
            unexpected();
        }
        const Head bare = head();
        consume(K::Semicolon);
        need(assertion_follow);
        fail(ParseErrorKind::AssertionMissingKeyword{bare.span.begin,
                                                     formatting::to_zarn(head_in_node(bare))});
    }

    void fixture(std::vector<Line>& lines) {
        take();
        Token word;
        const Symbol fixture_name = checked_name(word);
        consume(K::LeftBrace);
        std::vector<Ast<facts::Fact>> facts;
        while (!at(K::RightBrace)) {
            if (!at(K::Symbol)) {
                unexpected();
            }
            facts.push_back(root(fixture_fact()));
        }
        take();
        add_made<rules::Fixture>(lines, [&] {
            return rules::Fixture{std::move(facts), root(node(word.span(), fixture_name))};
        });
    }

    Built<facts::Fact> fixture_fact() {
        Token word;
        const Symbol predicate = checked_name(word);
        consume(K::LeftParen);
        // The facts of a fixture tend to be alike: room for as many arguments as the last one had,
        // so that each value is read into its place instead of being moved there from a list
        // kept for reading.
        std::vector<ConcreteValue> args;
        args.reserve(fact_args_hint_);
        if (!at(K::RightParen)) {
            for (;;) {
                args.emplace_back(MadeInPlace{[this] { return fixture_arg(); }});
                if (at(K::RightParen)) {
                    break;
                }
                consume(K::Comma);
            }
        }
        const Token close = take();
        consume(K::Semicolon);
        fact_args_hint_ = args.size();
        // Facts keep their exact length, as a list grown from empty or from the hint may not.
        if (args.capacity() != args.size()) [[unlikely]] {
            args.shrink_to_fit();
        }
        return node(Span{word.start, close.end}, facts::Fact{predicate, std::move(args)});
    }

    // Test data is ground: variables and the current time are not allowed.
    ConcreteValue fixture_arg() {
        if (at(K::Symbol)) {
            const Token word = take();
            if (at(K::LeftBrace)) {
                Span span;
                return typed_literal(word, span);
            }
            need(fixture_arg_follow);
            fail(ParseErrorKind::InvalidTestValue{word.start, std::string(word.text)});
        }
        if (at(K::CurrentUnixTime)) {
            const Token now = take();
            need(fixture_arg_follow);
            fail(ParseErrorKind::InvalidTestValue{now.start, "@current_unix_time"});
        }
        Span span;
        return constant(span);
    }

    ParseState& state_;
    // Held here rather than in the parse state, so that reading a token takes one load less.
    lexer::Lexer lexer_;
    // The items of lists whose length shows only at their end, kept from one list to the next.
    std::vector<Built<Value>> call_args_;
    std::vector<Built<ConcreteValue>> list_constants_;
    std::vector<Built<std::string>> list_strings_;
    // The parameters of the head read last.
    std::vector<BuiltParameter> params_;
    // How many items the last block and arguments the last fixture fact had: the room the next one
    // reserves.
    std::size_t block_items_hint_ = 0;
    std::size_t fact_args_hint_ = 0;
    // Open groups of the rule or shorthand body being read, kept between bodies so that their
    // lists are not made anew for every body.
    std::vector<Group> groups_;
    std::vector<ShorthandGroup> shorthand_groups_;
    // The token after the text read so far; at the end of the text, an empty token where the last
    // one ended (or at 0).
    Token cur_;
};

} // namespace
} // namespace detail

ParseResult parse_lines(Source source) {
    return parse_lines(SourceRef::make(std::move(source)));
}

ParseResult parse_lines(SourceRef source) {
    if (!source) {
        source = SourceRef::make(Source());
    }
    // Spans keep 32-bit offsets.
    if (source->src.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            error::ParseError{error::ParseErrorKind::InvalidToken{std::numeric_limits<std::uint32_t>::max()},
                              std::move(source)});
    }
    detail::ParseState state(source);
    try {
        return detail::Parser(state).parse();
    } catch (detail::Failure& failure) {
        // Partly built values go with the parse state.
        return std::unexpected(error::ParseError{std::move(failure.kind), std::move(source)});
    }
}

} // namespace zarn_ast::parser

// What the generated parser shares with its grammar actions and its token feed for one parse.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node_arena.hpp"
#include "zarn_ast/error.hpp"
#include "zarn_ast/facts.hpp"
#include "zarn_ast/lexer.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"

namespace zarn_ast::parser::detail {

// A byte span of the text: the parser's location type.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Ends a parse from inside a grammar action or the token feed; caught by parse_lines.
struct Failure {
    error::ParseErrorKind kind;
};

[[noreturn]] inline void fail(error::ParseErrorKind kind) {
    throw Failure{std::move(kind)};
}

struct AnnotationFlags {
    bool nonrec = false;
    bool noinline = false;
};

// Fields of a dictionary literal while its fields are read.
using DictFields = std::map<terms::Symbol, Ast<terms::Symbol>>;

// A value under construction, held in the parse state's pool of its type; the parser's stack
// carries only this index, so every shift, reduction and pop moves a few bytes whatever the
// value is.
template <class T> struct Slot { std::uint32_t index; };

// Values of one type in the making. A slot is filled once and emptied once; emptied slots are
// filled again first, so the pool stays as small as the deepest point of the parse needs.
template <class T> class Pool {
public:
    Slot<T> put(T&& value) {
        if (free_count_ == 0) {
            items_.push_back(std::move(value));
            // Room for every slot to be free at once, so that taking a value never allocates.
            free_.resize(items_.size());
            return Slot<T>{static_cast<std::uint32_t>(items_.size() - 1)};
        }
        const std::uint32_t index = free_[--free_count_];
        items_[index] = std::move(value);
        return Slot<T>{index};
    }
    T take(Slot<T> slot) {
        assert(slot.index < items_.size() && free_count_ < free_.size());
        free_[free_count_++] = slot.index;
        return std::move(items_[slot.index]);
    }
    T& at(Slot<T> slot) {
        assert(slot.index < items_.size());
        return items_[slot.index];
    }
    // Whether every value put in has been taken out again.
    bool drained() const { return free_count_ == items_.size(); }

private:
    std::vector<T> items_;
    // The emptied slots are the first `free_count_`.
    std::vector<std::uint32_t> free_;
    std::size_t free_count_ = 0;
};

template <class... T> struct Pools : Pool<T>... {
    bool drained() const { return (static_cast<const Pool<T>&>(*this).drained() && ...); }
};

// The semantic value of one parser stack entry: a token's payload, a small value, or the slot of
// a value in the making. The grammar's type tags name the members.
union Semantic {
    Semantic() : integer(0) {}

    std::int64_t integer;
    bool boolean;
    // A `String` token's content or a `Symbol` token's word; valid for the whole parse.
    std::string_view text;
    terms::Symbol symbol;
    AnnotationFlags flags;
    terms::ComparisonOperator op;
    rules::BlockType block;

    Slot<Ast<terms::Expression>> expr;
    Slot<rules::RuleHead> head;
    Slot<Ast<rules::RuleHead>> head_node;
    Slot<terms::Call> call;
    Slot<terms::Value> value;
    Slot<Ast<terms::Value>> term;
    Slot<std::vector<Ast<terms::Value>>> terms;
    Slot<terms::ConcreteValue> constant;
    Slot<std::vector<terms::ConcreteValue>> constants;
    Slot<std::vector<Ast<terms::ConcreteValue>>> constant_list;
    Slot<Ast<std::vector<Ast<terms::ConcreteValue>>>> constant_list_node;
    Slot<std::vector<terms::Symbol>> symbols;
    Slot<Ast<terms::Symbol>> symbol_node;
    Slot<std::vector<Ast<terms::Symbol>>> symbol_nodes;
    Slot<std::vector<Ast<std::string>>> string_list;
    Slot<Ast<std::vector<Ast<std::string>>>> string_list_node;
    Slot<std::pair<terms::Symbol, Ast<terms::Symbol>>> dict_field;
    Slot<DictFields> dict_fields;
    Slot<Ast<terms::Dictionary>> dict_node;
    Slot<rules::SetupItem> setup_item;
    Slot<std::vector<rules::SetupItem>> setup;
    Slot<Ast<facts::Fact>> fact;
    Slot<std::vector<Ast<facts::Fact>>> facts;
};

// Names met in one parse, so that a name written many times is looked up in the process-wide
// table once. Keys view the parsed text or static strings, which outlive the parse.
class NameCache {
public:
    // `text_size` is the length of the text to parse: a policy names something new every few
    // hundred bytes, so the table starts big enough for most texts and seldom grows.
    explicit NameCache(std::size_t text_size = 0) {
        std::size_t slots = 64;
        while (slots < text_size / 64) {
            slots *= 2;
        }
        slots_.resize(slots);
    }

    terms::Symbol intern(std::string_view text) {
        const std::uint64_t h = hash(text);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Entry& e = slots_[i];
            if (!e.used) {
                const terms::Symbol symbol(text);
                e = Entry{text, h, symbol, true};
                if (++size_ * 2 > slots_.size()) {
                    grow();
                }
                return symbol;
            }
            if (e.hash == h && e.text == text) {
                return e.symbol;
            }
        }
    }

private:
    struct Entry {
        std::string_view text;
        std::uint64_t hash = 0;
        terms::Symbol symbol;
        bool used = false;
    };

    // Names are short; eight bytes at a time, mixed by multiplication.
    static std::uint64_t hash(std::string_view text) {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ text.size();
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, text.data() + i, 8);
            h = (h ^ w) * 0xff51afd7ed558ccdULL;
            h ^= h >> 32;
        }
        if (i < text.size()) {
            std::uint64_t w = 0;
            std::memcpy(&w, text.data() + i, text.size() - i);
            h = (h ^ w) * 0xff51afd7ed558ccdULL;
            h ^= h >> 32;
        }
        return h;
    }

    void grow() {
        std::vector<Entry> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Entry& e : old) {
            if (!e.used) {
                continue;
            }
            std::size_t i = e.hash & mask;
            while (slots_[i].used) {
                i = (i + 1) & mask;
            }
            slots_[i] = e;
        }
    }

    std::vector<Entry> slots_;
    std::size_t size_ = 0;
};

struct ParseState {
    // Nodes take a few times the bytes of the text they come from.
    ParseState(SourceRef src)
        : source(std::move(src)), lexer(source->src), names(source->src.size()),
          arena(source->src.size() * 4) {}

    SourceRef source;
    lexer::Lexer lexer;
    // Names `_` variables: `_var_1`, `_var_2`, ... in reduction order.
    std::uint64_t anonymous_variables = 0;
    // The end of the last token read: where a premature end of input is reported.
    std::size_t last_end = 0;
    // Kind and start of the last token read (the lookahead when a syntax error is found).
    lexer::TokenKind last_kind = lexer::TokenKind::Semicolon;
    std::size_t last_start = 0;

    std::optional<error::ParseErrorKind> error;
    // The lines read so far, in text order.
    std::vector<Line> lines;
    // Items of the rule head, block and test block being read; each is moved out when its
    // construct is complete.
    std::vector<rules::Parameter> params;
    std::vector<rules::BlockItem> block_items;
    std::vector<rules::Assertion> assertions;
    // Contents of string literals with escapes: the lexer rebuilds them in a buffer that the next
    // token reuses, and the parser reads one token ahead.
    std::deque<std::string> unescaped;
    NameCache names;
    NodeArena arena;
    NodeArena::Use use_arena{arena};
    // The parser's stacks once they outgrow their first place.
    std::vector<std::int_least16_t> state_stack;
    std::vector<Semantic> value_stack;
    std::vector<Span> location_stack;

    Pools<Ast<terms::Expression>, rules::RuleHead, Ast<rules::RuleHead>, terms::Call, terms::Value,
          Ast<terms::Value>, std::vector<Ast<terms::Value>>, terms::ConcreteValue,
          std::vector<terms::ConcreteValue>, std::vector<Ast<terms::ConcreteValue>>,
          Ast<std::vector<Ast<terms::ConcreteValue>>>, std::vector<terms::Symbol>, Ast<terms::Symbol>,
          std::vector<Ast<terms::Symbol>>, std::vector<Ast<std::string>>, Ast<std::vector<Ast<std::string>>>,
          std::pair<terms::Symbol, Ast<terms::Symbol>>, DictFields, Ast<terms::Dictionary>, rules::SetupItem,
          std::vector<rules::SetupItem>, Ast<facts::Fact>, std::vector<Ast<facts::Fact>>>
        pools;

    template <class T> Slot<T> put(T value) { return static_cast<Pool<T>&>(pools).put(std::move(value)); }
    template <class T> T take(Slot<T> slot) { return static_cast<Pool<T>&>(pools).take(slot); }
    template <class T> T& at(Slot<T> slot) { return static_cast<Pool<T>&>(pools).at(slot); }

    terms::Symbol intern(std::string_view text) { return names.intern(text); }

    // Moves a finished list out of the state, leaving room for another as long: the blocks,
    // heads and tests of one policy tend to be alike.
    template <class T> static std::vector<T> take_list(std::vector<T>& list) {
        std::vector<T> out = std::move(list);
        list = std::vector<T>();
        list.reserve(out.size());
        return out;
    }

    template <class T> Ast<T> node(const Span& span, T value) {
        return Ast<T>(SourceInfo::parser(source, span.begin, span.end),
                      std::allocate_shared<T>(ArenaAllocator<T>(), std::move(value)));
    }
    SourceInfo info(std::size_t left, std::size_t right) const {
        return SourceInfo::parser(source, left, right);
    }
};

} // namespace zarn_ast::parser::detail

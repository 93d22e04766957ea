// What the parser and its helpers share for one parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "name_hash.hpp"
#include "node_arena.hpp"
#include "zarn_ast/error.hpp"
#include "zarn_ast/facts.hpp"
#include "zarn_ast/lexer.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"

namespace zarn_ast::parser::detail {

// A byte span of the text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Ends a parse from anywhere inside it; caught by parse_lines.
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

// Names met in one parse, so that a name written many times is looked up in the process-wide
// table once. The lexer hashes each name as it reads it; a slot holds only that hash and the
// symbol, whose own text is compared on a hash match, so that many slots share a cache line.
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

    terms::Symbol intern(std::string_view text) { return intern(text, zarn_ast::detail::name_hash(text)); }

    // `hash` is name_hash(text).
    terms::Symbol intern(std::string_view text, std::uint64_t hash) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Entry& e = slots_[i];
            if (e.hash == 0) {
                const terms::Symbol symbol(text);
                e = Entry{hash, symbol};
                if (++size_ * 2 > slots_.size()) {
                    grow();
                }
                return symbol;
            }
            if (e.hash == hash && e.symbol.view() == text) {
                return e.symbol;
            }
        }
    }

private:
    struct Entry {
        std::uint64_t hash = 0; // 0 while the slot is free
        terms::Symbol symbol;
    };

    void grow() {
        std::vector<Entry> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Entry& e : old) {
            if (e.hash == 0) {
                continue;
            }
            std::size_t i = e.hash & mask;
            while (slots_[i].hash != 0) {
                i = (i + 1) & mask;
            }
            slots_[i] = e;
        }
    }

    std::vector<Entry> slots_;
    std::size_t size_ = 0;
};

// Makes a term of the alternative `Alt` from `args` where the term is constructed: a term made
// first and moved into its node would be moved alternative by alternative, and emplacing into a
// made node builds a string payload apart and moves it in.
template <class Alt, class... Args> struct InPlaceValue {
    std::tuple<Args&&...> args;

    operator terms::Value() && {
        return std::apply(
            [](Args&&... a) {
                return terms::Value{terms::Value::Variant(std::in_place_type<Alt>, std::forward<Args>(a)...)};
            },
            std::move(args));
    }
};

struct ParseState {
    // Nodes take a few times the bytes of the text they come from.
    ParseState(SourceRef src)
        : source(std::move(src)), lexer(source->src), names(source->src.size()),
          arena(source, source->src.size() * 4) {}

    SourceRef source;
    lexer::Lexer lexer;
    // Names `_` variables: `_var_1`, `_var_2`, ... in text order.
    std::uint64_t anonymous_variables = 0;
    // Contents of string literals with escapes: the lexer rebuilds them in a buffer that the next
    // token reuses, and the parser reads one token ahead.
    std::deque<std::string> unescaped;
    NameCache names;
    NodeArena arena;
    NodeArena::Use use_arena{arena};

    terms::Symbol intern(std::string_view text) { return names.intern(text); }
    // A symbol token's text with the hash the lexer computed.
    terms::Symbol intern(std::string_view text, std::uint64_t hash) { return names.intern(text, hash); }

    // Moves a finished list out of the state, leaving room for another as long: the blocks,
    // heads and tests of one policy tend to be alike.
    template <class T> static std::vector<T> take_list(std::vector<T>& list) {
        std::vector<T> out = std::move(list);
        list = std::vector<T>();
        list.reserve(out.size());
        return out;
    }

    // A node in the arena, which holds the text for it, made from `args` in place.
    template <class T, class... Args> Ast<T> make(const Span& span, Args&&... args) {
        return Ast<T>(source.get(), span.begin, span.end,
                      std::allocate_shared<T>(ArenaAllocator<T>(), std::forward<Args>(args)...));
    }
    template <class T> Ast<std::remove_cvref_t<T>> node(const Span& span, T&& value) {
        return make<std::remove_cvref_t<T>>(span, std::forward<T>(value));
    }
    // A term node whose payload, of type `Alt`, is made in place from `args`: a term moved into
    // its node would first be moved alternative by alternative.
    template <class Alt, class... Args> Ast<terms::Value> value(const Span& span, Args&&... args) {
        return Ast<terms::Value>(
            source.get(), span.begin, span.end,
            std::allocate_shared<terms::Value>(ArenaAllocator<terms::Value>(),
                                               InPlaceValue<Alt, Args...>{{std::forward<Args>(args)...}}));
    }
    SourceInfo info(std::size_t left, std::size_t right) const {
        return SourceInfo::parser(source, left, right);
    }
};

} // namespace zarn_ast::parser::detail

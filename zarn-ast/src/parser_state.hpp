// What the parser and its helpers share for one parse.
#pragma once

#include <algorithm>
#include <cassert>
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
#include "name_table.hpp"
#include "node_arena.hpp"
#include "node_memory.hpp"
#include "zarn_ast/error.hpp"
#include "zarn_ast/facts.hpp"
#include "zarn_ast/lexer.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"

namespace zarn_ast::parser::detail {

using sources::held_inline;
using sources::NodeAllocator;
using sources::NodeArena;

// A byte span of the text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Ends a parse from anywhere inside it; caught by parse_lines.
struct Failure {
    error::ParseErrorKind kind;
};

// Out of line and away from the parser's common paths, which it would otherwise crowd.
[[noreturn, gnu::cold]] void fail(error::ParseErrorKind kind);

// A string literal's content as a string of its own, copied without a call for the short
// literals that most are.
std::string owned_text(std::string_view text);

// Converts to `owned_text(text)`, so that a string constructed from it in its place is the copy
// itself rather than a copy moved there.
struct OwnedText {
    std::string_view text;
    operator std::string() const { return owned_text(text); }
};

struct AnnotationFlags {
    bool nonrec = false;
    bool noinline = false;
};

// Fields of a dictionary literal while its fields are read.
using DictFields = NodeMap<terms::Symbol, Ast<terms::Symbol>>;

// A node the parser has made and not stored yet, with its span: the node in the arena, or a value
// held inline. Plain data, so that the parser moves these around at no cost: the only references
// it makes are those stored in nodes (`edge`) and in the lines (`root`).
template <class T> struct Built {
    std::conditional_t<held_inline<T>, T, const T*> node;
    Span span;
};

struct ParseState {
    // Nodes take a few times the bytes of the text they come from.
    ParseState(SourceRef src)
        : source(std::move(src)), arena(NodeArena::make(source, source->src.size() * 4)) {
        arena->defer_counts();
        // Room in the name table for a new name every few hundred bytes, so that a large text does
        // not grow it one doubling at a time; past the bound, growth costs little beside the parse.
        constexpr std::size_t most_reserved_names = std::size_t{1} << 16;
        terms::detail::reserve_names(std::min(source->src.size() / 256, most_reserved_names));
    }
    ParseState(const ParseState&) = delete;
    ParseState& operator=(const ParseState&) = delete;
    // The nodes handed out stay with the lines and whoever holds them.
    ~ParseState() {
        arena->settle();
        arena->release();
    }

    SourceRef source;
    // Names `_` variables: `_var_1`, `_var_2`, ... in text order.
    std::uint64_t anonymous_variables = 0;
    // Contents of string literals with escapes: the lexer rebuilds them in a buffer that the next
    // token reuses, and the parser reads one token ahead.
    std::deque<std::string> unescaped;
    NodeArena* arena;

    static terms::Symbol intern(std::string_view text) { return terms::Symbol(text); }
    // A symbol token's text with the hash the lexer computed.
    static terms::Symbol intern(std::string_view text, std::uint64_t hash) {
        const terms::detail::NameProbe probe = terms::detail::probe_name(text, hash);
        if (probe.entry != nullptr) [[likely]] {
            return terms::Symbol(probe.entry);
        }
        return terms::Symbol(terms::detail::add_missing_name(text, hash, probe));
    }

    // A node of this parse, made from `args` in place. Its destructor is kept for the arena's end
    // if it holds memory of its own.
    template <class T, class... Args> Built<T> make(const Span& span, Args&&... args) {
        if constexpr (held_inline<T>) {
            return Built<T>{T(std::forward<Args>(args)...), span};
        } else {
            return made(span, arena->construct<T>(std::forward<Args>(args)...));
        }
    }
    template <class T> Built<std::remove_cvref_t<T>> node(const Span& span, T&& value) {
        return make<std::remove_cvref_t<T>>(span, std::forward<T>(value));
    }
    // A term node whose payload, of type `Alt`, is made in place from `args`: a term moved into
    // its node would first be moved alternative by alternative.
    template <class Alt, class... Args> Built<terms::Value> value(const Span& span, Args&&... args) {
        terms::Value* const node = arena->emplace<terms::Value>([&] {
            return terms::Value{terms::Value::Variant(std::in_place_type<Alt>, std::forward<Args>(args)...)};
        });
        // A name, number or flag has nothing to destroy, so its node needs no look.
        if constexpr (std::is_trivially_destructible_v<Alt>) {
            return Built<terms::Value>{node, span};
        } else {
            return made(span, node);
        }
    }

    // A node made in place from what `read` returns, as it reads the node's text and sets `span`: a
    // value returned first would be moved into its node.
    template <class T, class Read> Built<T> read_node(Span& span, Read&& read) {
        static_assert(!held_inline<T>);
        T* const node = arena->emplace<T>(std::forward<Read>(read));
        return made(span, node);
    }

    // The reference to a node stored in another node of this parse: the arena holds both, and the
    // text, so the reference counts nothing.
    template <class T> Ast<T> edge(const Built<T>& built) const {
        if constexpr (held_inline<T>) {
            return Ast<T>(source.get(), built.span.begin, built.span.end, NodeRef<T>(built.node));
        } else {
            return Ast<T>(source.get(), built.span.begin, built.span.end,
                          sources::detail::NodeAccess::lent(built.node));
        }
    }
    // The reference to a node kept by a line, which keeps the parse alive for it. A value held
    // inline has no memory in the arena to hold its text: its span holds the text.
    template <class T> Ast<T> root(const Built<T>& built) {
        if constexpr (held_inline<T>) {
            return Ast<T>(info(built.span.begin, built.span.end), NodeRef<T>(built.node));
        } else {
            return Ast<T>(source.get(), built.span.begin, built.span.end, arena->hand_out(built.node));
        }
    }

    SourceInfo info(std::size_t left, std::size_t right) const {
        return SourceInfo::parser(source, left, right);
    }

private:
    template <class T> Built<T> made(const Span& span, T* node) {
        if (sources::owns_memory(*node)) [[unlikely]] {
            arena->destroy_later(node);
        }
        return Built<T>{node, span};
    }
};

} // namespace zarn_ast::parser::detail

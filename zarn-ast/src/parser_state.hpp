// What the parser and its helpers share for one parse.
#pragma once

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

struct ParseState {
    // Nodes take a few times the bytes of the text they come from.
    ParseState(SourceRef src)
        : source(std::move(src)), lexer(source->src), names(source->src.size()),
          arena(NodeArena::make(source, source->src.size() * 4)) {
        arena->defer_counts();
    }
    ParseState(const ParseState&) = delete;
    ParseState& operator=(const ParseState&) = delete;
    // The nodes handed out stay with the lines and whoever holds them.
    ~ParseState() {
        arena->settle();
        arena->release();
    }

    SourceRef source;
    lexer::Lexer lexer;
    // Names `_` variables: `_var_1`, `_var_2`, ... in text order.
    std::uint64_t anonymous_variables = 0;
    // Contents of string literals with escapes: the lexer rebuilds them in a buffer that the next
    // token reuses, and the parser reads one token ahead.
    std::deque<std::string> unescaped;
    NameCache names;
    NodeArena* arena;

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

    // A list that lives in the arena, for a node of this parse.
    template <class T> NodeVector<T> node_list() { return NodeVector<T>(NodeAllocator<T>(arena)); }

    // A node of this parse, made from `args` in place. A value held inline has no memory in the
    // arena to hold its text for it: its span holds the text, until it is lent to a node.
    template <class T, class... Args> Ast<T> make(const Span& span, Args&&... args) {
        if constexpr (held_inline<T>) {
            return Ast<T>(info(span.begin, span.end), NodeRef<T>(T(std::forward<Args>(args)...)));
        } else {
            return adopt(span, arena->construct<T>(std::forward<Args>(args)...));
        }
    }
    template <class T> Ast<std::remove_cvref_t<T>> node(const Span& span, T&& value) {
        return make<std::remove_cvref_t<T>>(span, std::forward<T>(value));
    }
    // A term node whose payload, of type `Alt`, is made in place from `args`: a term moved into
    // its node would first be moved alternative by alternative.
    template <class Alt, class... Args> Ast<terms::Value> value(const Span& span, Args&&... args) {
        return adopt(span, arena->emplace<terms::Value>([&] {
            return terms::Value{terms::Value::Variant(std::in_place_type<Alt>, std::forward<Args>(args)...)};
        }));
    }
    SourceInfo info(std::size_t left, std::size_t right) const {
        return SourceInfo::parser(source, left, right);
    }

private:
    // Hands out a node just made in the arena: the references inside it become lent to it, and
    // its destructor is kept for later if it holds memory of its own.
    template <class T> Ast<T> adopt(const Span& span, T* made) {
        lend_edges(*made);
        if (sources::owns_memory(*made)) [[unlikely]] {
            arena->destroy_later(made);
        }
        return Ast<T>(source.get(), span.begin, span.end, arena->hand_out(static_cast<const T*>(made)));
    }

    template <class T> void lend(Ast<T>& edge) {
        if constexpr (held_inline<T>) {
            edge.source_info.lend();
        } else {
            arena->lend(edge.node);
        }
    }
    template <class T> void lend_edges(T&) {}
    template <class T> void lend_edges(std::vector<Ast<T>>& list) {
        for (auto& item : list) {
            lend(item);
        }
    }
    void lend_edges(terms::Call& call) {
        // The list itself must be in the arena too: the node's destructor never runs.
        assert(call.args.capacity() == 0 || call.args.get_allocator().arena() == arena);
        for (auto& arg : call.args) {
            lend(arg);
        }
    }
    void lend_edges(rules::RuleHead& head) {
        for (auto& param : head.params) {
            lend(param.term);
            if (param.specializer) {
                lend(*param.specializer);
            }
        }
    }
    void lend_edges(terms::Dictionary& dict) {
        for (auto& field : dict.fields) {
            lend(field.second);
        }
    }
    void lend_edges(terms::Expression& e) {
        std::visit(
            [this](auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                if constexpr (std::is_same_v<A, terms::Expression::In>) {
                    lend(alt.item);
                    lend(alt.list);
                } else if constexpr (std::is_same_v<A, terms::Expression::Comparison>) {
                    lend(alt.left);
                    lend(alt.op);
                    lend(alt.right);
                } else if constexpr (std::is_same_v<A, terms::Expression::Unify> ||
                                     std::is_same_v<A, terms::Expression::Or> ||
                                     std::is_same_v<A, terms::Expression::And> ||
                                     std::is_same_v<A, terms::Expression::Matches> ||
                                     std::is_same_v<A, terms::Expression::MatchesBang>) {
                    lend(alt.left);
                    lend(alt.right);
                } else if constexpr (std::is_same_v<A, terms::Expression::Not>) {
                    lend(alt.operand);
                } else if constexpr (std::is_same_v<A, terms::Call>) {
                    lend_edges(alt);
                }
            },
            e.value);
    }
};

} // namespace zarn_ast::parser::detail

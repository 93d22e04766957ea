// What the parser and its helpers share for one parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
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
    // Names `_` variables: `_var_1`, `_var_2`, ... in text order.
    std::uint64_t anonymous_variables = 0;
    // Contents of string literals with escapes: the lexer rebuilds them in a buffer that the next
    // token reuses, and the parser reads one token ahead.
    std::deque<std::string> unescaped;
    NameCache names;
    NodeArena arena;
    NodeArena::Use use_arena{arena};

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

// Policy texts, where syntax nodes come from, and the shared node handle `Ast<T>`.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zarn_ast/nodes.hpp"

namespace zarn_ast::parser::detail {
struct ParseState;
}

namespace zarn_ast::sources {

// One policy text and, when it came from a file, that file's name. Made once per text and then
// shared by every node, parse error and context made from it; never modified.
struct Source : std::enable_shared_from_this<Source> {
    std::string src;
    std::optional<std::string> filename;

    Source() = default;
    Source(std::string src, std::optional<std::string> filename = std::nullopt)
        : src(std::move(src)), filename(std::move(filename)) {}

    // Copies both parts.
    static std::shared_ptr<const Source> new_from(std::string_view src,
                                                  std::optional<std::string_view> filename = std::nullopt);

    friend bool operator==(const Source& a, const Source& b) {
        return a.filename == b.filename && a.src == b.src;
    }
    // A source without a file name first, then by file name, then by text.
    friend std::strong_ordering operator<=>(const Source& a, const Source& b);
};

using SourceRef = std::shared_ptr<const Source>;

// `source` itself when it holds its text alive; otherwise a reference that does, to the same text.
// The spans of parsed nodes refer to their text without holding it (the nodes' memory does), so
// that copying and dropping nodes does not touch the text's reference count; anything that keeps
// such a reference on its own takes a holding one through this first.
inline SourceRef hold(SourceRef source);

struct Context;

// Where a node came from. Only the parser kind carries a position.
class SourceInfo {
public:
    enum class Kind : std::uint8_t { Parser, TemporaryVariable, Ffi, Test };

    // A byte span of a parsed source: `left` is the node's first byte, `right` just past its last.
    // Texts are far below 4 GiB, so 32-bit offsets keep every node's span small.
    struct Parser {
        SourceRef source;
        std::uint32_t left = 0;
        std::uint32_t right = 0;
    };
    struct TemporaryVariable {};
    struct Ffi {};
    struct Test {};

    using Variant = std::variant<Parser, TemporaryVariable, Ffi, Test>;

    // A node without a place in any text.
    SourceInfo() = default;
    SourceInfo(Variant value) : kind_(static_cast<Kind>(value.index())) {
        if (auto* p = std::get_if<Parser>(&value)) {
            span_ = Parser{hold(std::move(p->source)), p->left, p->right};
        }
    }

    // Copies hold their text even where the original does not.
    SourceInfo(const SourceInfo& other) : span_(held(other.span_)), kind_(other.kind_) {}
    SourceInfo(SourceInfo&& other) noexcept : span_(held(std::move(other.span_))), kind_(other.kind_) {}
    SourceInfo& operator=(const SourceInfo& other) {
        span_ = held(other.span_);
        kind_ = other.kind_;
        return *this;
    }
    SourceInfo& operator=(SourceInfo&& other) noexcept {
        span_ = held(std::move(other.span_));
        kind_ = other.kind_;
        return *this;
    }
    ~SourceInfo() = default;

    static SourceInfo parser(SourceRef source, std::size_t left, std::size_t right) {
        return SourceInfo(Kind::Parser, Parser{hold(std::move(source)), static_cast<std::uint32_t>(left),
                                               static_cast<std::uint32_t>(right)});
    }
    static SourceInfo temporary_variable() { return SourceInfo(); }
    static SourceInfo ffi() { return SourceInfo(Kind::Ffi, Parser{}); }
    static SourceInfo test() { return SourceInfo(Kind::Test, Parser{}); }

    Kind kind() const { return kind_; }
    Variant value() const {
        switch (kind_) {
        case Kind::Parser:
            return held(span_);
        case Kind::Ffi:
            return Ffi{};
        case Kind::Test:
            return Test{};
        case Kind::TemporaryVariable:
            break;
        }
        return TemporaryVariable{};
    }
    bool is_parser() const { return kind() == Kind::Parser; }
    // The span, for the parser kind; null otherwise. Its `source` may not hold the text alive on its
    // own: keep it through `context()` or `hold`.
    const Parser* span() const { return kind_ == Kind::Parser ? &span_ : nullptr; }

    // Present only for the parser kind.
    std::optional<Context> context() const;

    // "SourceInfo::Parser", "SourceInfo::TemporaryVariable", "SourceInfo::Ffi" or "SourceInfo::Test".
    std::string_view debug_name() const;

    // Parser spans compare by source value, then start, then end; the other kinds by kind alone.
    friend bool operator==(const SourceInfo& a, const SourceInfo& b);
    friend std::strong_ordering operator<=>(const SourceInfo& a, const SourceInfo& b);

private:
    template <class T> friend class Ast;

    // For a node whose memory holds the text: the span refers to it without counting.
    struct Unheld {};
    SourceInfo(Unheld, const Source* source, std::size_t left, std::size_t right)
        : span_{SourceRef(SourceRef(), source), static_cast<std::uint32_t>(left),
                static_cast<std::uint32_t>(right)},
          kind_(Kind::Parser) {}

    // Copies between nodes, which carry what holds the text along with them: the span as it is.
    struct AsIs {};
    SourceInfo(AsIs, const SourceInfo& other) : span_(other.span_), kind_(other.kind_) {}
    SourceInfo(AsIs, SourceInfo&& other) noexcept : span_(std::move(other.span_)), kind_(other.kind_) {}
    void assign_as_is(const SourceInfo& other) {
        span_ = other.span_;
        kind_ = other.kind_;
    }
    void assign_as_is(SourceInfo&& other) noexcept {
        span_ = std::move(other.span_);
        kind_ = other.kind_;
    }

    SourceInfo(Kind kind, Parser span) : span_(std::move(span)), kind_(kind) {}

    static Parser held(const Parser& p) { return Parser{hold(p.source), p.left, p.right}; }
    static Parser held(Parser&& p) noexcept { return Parser{hold(std::move(p.source)), p.left, p.right}; }

    // Every syntax node carries one of these and the parser moves nodes around a lot: a plain pair of
    // fields moves without the dispatch a variant needs. The span stays empty for the other kinds.
    Parser span_;
    Kind kind_ = Kind::TemporaryVariable;
};
// Every edge of a syntax tree carries one: the kind sits in the span's padding.
static_assert(sizeof(SourceInfo) <= 4 * sizeof(void*));

// A node together with where it came from. Copies share the node. Equality, ordering and hashing
// look at the node only, never at the source info.
template <class T> class Ast {
public:
    using value_type = T;

    SourceInfo source_info;
    NodeRef<T> node;

    // Default construction exists for containers. It shares one default node per type, so it costs
    // no allocation.
    Ast() : node(default_node()) {}
    Ast(SourceInfo info, T value) : source_info(std::move(info)), node(make_node(std::move(value))) {}
    Ast(SourceInfo info, NodeRef<T> shared) : source_info(std::move(info)), node(std::move(shared)) {}

    // A copy shares the node, and with it whatever holds the node's text.
    Ast(const Ast& other) : source_info(SourceInfo::AsIs{}, other.source_info), node(other.node) {}
    Ast(Ast&& other) noexcept
        : source_info(SourceInfo::AsIs{}, std::move(other.source_info)), node(std::move(other.node)) {}
    Ast& operator=(const Ast& other) {
        node = other.node;
        source_info.assign_as_is(other.source_info);
        return *this;
    }
    Ast& operator=(Ast&& other) noexcept {
        node = std::move(other.node);
        source_info.assign_as_is(std::move(other.source_info));
        return *this;
    }
    ~Ast() = default;

    // A node spanning `left`..`right` of `source`, as the parser would make it.
    static Ast from_parser(SourceRef source, std::size_t left, std::size_t right, T value) {
        return Ast(SourceInfo::parser(std::move(source), left, right), std::move(value));
    }

    const T& get() const { return *node; }
    const T& operator*() const { return *node; }
    const T* operator->() const { return node.get(); }

    std::optional<Context> context() const;

    // A new node at this node's place, computed from this node.
    template <class F> auto map(F&& f) const -> Ast<std::remove_cvref_t<std::invoke_result_t<F, const T&>>> {
        using U = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
        return Ast<U>(source_info, std::invoke(std::forward<F>(f), *node));
    }

    friend bool operator==(const Ast& a, const Ast& b) {
        return a.node == b.node || (a.node && b.node && *a.node == *b.node);
    }
    friend auto operator<=>(const Ast& a, const Ast& b) requires std::three_way_comparable<T> {
        return *a.node <=> *b.node;
    }

private:
    friend struct parser::detail::ParseState;

    // A node of a parse, whose memory holds `source` alive.
    Ast(const Source* source, std::size_t left, std::size_t right, NodeRef<T> shared)
        : source_info(SourceInfo::Unheld{}, source, left, right), node(std::move(shared)) {}

    static NodeRef<T> make_node(T&& value) {
        if constexpr (held_inline<T>) {
            return NodeRef<T>(value);
        } else {
            return NodeBox<T>::make(std::move(value));
        }
    }
    static const NodeRef<T>& default_node() {
        if constexpr (held_inline<T>) {
            static const NodeRef<T> value;
            return value;
        } else {
            return static_node<T>();
        }
    }
};

// Wraps a node the system made itself: no place in any source text.
template <class T> Ast<std::remove_cvref_t<T>> into_ast(T&& value) {
    return Ast<std::remove_cvref_t<T>>(SourceInfo::temporary_variable(), std::forward<T>(value));
}

// A span of a parsed source prepared for messages. It holds its text alive.
struct Context {
    SourceRef source;
    std::size_t left = 0;
    std::size_t right = 0;

    Context() = default;
    Context(SourceRef source, std::size_t left, std::size_t right)
        : source(hold(std::move(source))), left(left), right(right) {}

    // "at line {}, column {}" (counted from 1), then " of file {}" when the source has a name.
    std::string source_position() const;
    // The position, a colon, and the line with a caret under the span's start, each line after a
    // line feed and a tab; ends with a line feed.
    std::string to_string() const;
    // Widens the span to whole lines (the start moves onto the previous line's line feed).
    Context expand_to_line() const;
    // The white space standing right before the span, in text order.
    std::string leading_whitespace() const;
};

namespace detail {
SourceRef hold_unheld(const SourceRef& source);
}

inline SourceRef hold(SourceRef source) {
    if (source && source.use_count() == 0) [[unlikely]] {
        return detail::hold_unheld(source);
    }
    return source;
}

inline std::optional<Context> SourceInfo::context() const {
    if (const auto* p = span()) {
        return Context{p->source, p->left, p->right};
    }
    return std::nullopt;
}

template <class T> std::optional<Context> Ast<T>::context() const {
    return source_info.context();
}

} // namespace zarn_ast::sources

namespace zarn_ast {
using sources::Ast;
using sources::Context;
using sources::hold;
using sources::into_ast;
using sources::Source;
using sources::SourceInfo;
using sources::SourceRef;
} // namespace zarn_ast

template <class T> struct std::hash<zarn_ast::sources::Ast<T>> {
    std::size_t operator()(const zarn_ast::sources::Ast<T>& a) const noexcept {
        return std::hash<T>{}(*a.node);
    }
};

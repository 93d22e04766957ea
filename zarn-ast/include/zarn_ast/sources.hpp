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
#include "zarn_ast/shared_count.hpp"

namespace zarn_ast::parser::detail {
struct ParseState;
}

namespace zarn_ast::sources {

class SourceRef;

// One policy text and, when it came from a file, that file's name. Made once per text and then
// shared by every node, parse error and context made from it; never modified.
struct Source {
    std::string src;
    std::optional<std::string> filename;

    Source() = default;
    Source(std::string src, std::optional<std::string> filename = std::nullopt)
        : src(std::move(src)), filename(std::move(filename)) {}
    // A copy or a move is a text of its own, not yet shared.
    Source(const Source& other) : src(other.src), filename(other.filename) {}
    Source(Source&& other) noexcept : src(std::move(other.src)), filename(std::move(other.filename)) {}
    Source& operator=(const Source& other) {
        src = other.src;
        filename = other.filename;
        return *this;
    }
    Source& operator=(Source&& other) noexcept {
        src = std::move(other.src);
        filename = std::move(other.filename);
        return *this;
    }
    ~Source() = default;

    // Copies both parts.
    static SourceRef new_from(std::string_view src, std::optional<std::string_view> filename = std::nullopt);

    friend bool operator==(const Source& a, const Source& b) {
        return a.filename == b.filename && a.src == b.src;
    }
    // A source without a file name first, then by file name, then by text.
    friend std::strong_ordering operator<=>(const Source& a, const Source& b);

private:
    friend class SourceRef;

    // The references that hold this text.
    mutable zarn_ast::detail::SharedCount holders_;
};

// A shared text. A reference either holds its text alive or, when it was made for the span of a
// parsed node, is lent: the nodes' memory holds the text, so that copying and dropping nodes does
// not touch the text's count. A copy is what the original is; anything that keeps a reference on
// its own takes a holding one through `hold` first.
class SourceRef {
public:
    SourceRef() noexcept = default;
    SourceRef(std::nullptr_t) noexcept {}
    SourceRef(const SourceRef& other) noexcept : bits_(other.bits_) { acquire(); }
    SourceRef(SourceRef&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
    SourceRef& operator=(const SourceRef& other) noexcept {
        SourceRef(other).swap(*this);
        return *this;
    }
    SourceRef& operator=(SourceRef&& other) noexcept {
        SourceRef(std::move(other)).swap(*this);
        return *this;
    }
    ~SourceRef() { release(); }

    // A new shared text.
    static SourceRef make(Source source) {
        const auto* shared = new Source(std::move(source));
        shared->holders_.add();
        return SourceRef(reinterpret_cast<std::uintptr_t>(shared));
    }
    // A lent reference, for a span whose text is held by something else.
    static SourceRef lent(const Source* source) noexcept {
        return SourceRef(reinterpret_cast<std::uintptr_t>(source) | lent_bit);
    }

    const Source* get() const noexcept { return reinterpret_cast<const Source*>(bits_ & ~lent_bit); }
    const Source& operator*() const noexcept { return *get(); }
    const Source* operator->() const noexcept { return get(); }
    explicit operator bool() const noexcept { return bits_ != 0; }
    bool holds() const noexcept { return bits_ != 0 && (bits_ & lent_bit) == 0; }

    void reset() noexcept { SourceRef().swap(*this); }
    void swap(SourceRef& other) noexcept { std::swap(bits_, other.bits_); }

    // The same text.
    friend bool operator==(const SourceRef& a, const SourceRef& b) noexcept { return a.get() == b.get(); }
    friend bool operator==(const SourceRef& a, std::nullptr_t) noexcept { return !a; }

    // A reference to the same text that holds it.
    static SourceRef held(SourceRef source) noexcept {
        if ((source.bits_ & lent_bit) != 0) {
            source.bits_ &= ~lent_bit;
            source.acquire();
        }
        return source;
    }

private:
    static constexpr std::uintptr_t lent_bit = 1;

    explicit SourceRef(std::uintptr_t bits) noexcept : bits_(bits) {}

    // Every span of every node carries a reference, most of them lent: only the test for a lent
    // one is kept in place.
    void acquire() const noexcept {
        if (holds()) {
            get()->holders_.add();
        }
    }
    void release() noexcept {
        if (holds()) {
            release_held();
        }
    }
    void release_held() noexcept;

    std::uintptr_t bits_ = 0;
};

// `source` itself when it holds its text alive; otherwise a reference that does, to the same text.
inline SourceRef hold(SourceRef source) noexcept {
    return SourceRef::held(std::move(source));
}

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
    SourceInfo(Variant value) {
        if (auto* p = std::get_if<Parser>(&value)) {
            span_ = Parser{hold(std::move(p->source)), p->left, p->right};
        } else {
            span_.left = static_cast<std::uint32_t>(value.index());
        }
    }

    // Copies hold their text even where the original does not.
    SourceInfo(const SourceInfo& other)
        : span_{hold(other.span_.source), other.span_.left, other.span_.right} {}
    SourceInfo(SourceInfo&& other) noexcept : span_(taken(other.span_)) {
        span_.source = hold(std::move(span_.source));
    }
    SourceInfo& operator=(const SourceInfo& other) {
        span_ = Parser{hold(other.span_.source), other.span_.left, other.span_.right};
        return *this;
    }
    SourceInfo& operator=(SourceInfo&& other) noexcept {
        span_ = taken(other.span_);
        span_.source = hold(std::move(span_.source));
        return *this;
    }
    ~SourceInfo() = default;

    // `source` is never null.
    static SourceInfo parser(SourceRef source, std::size_t left, std::size_t right) {
        return SourceInfo(Parser{hold(std::move(source)), static_cast<std::uint32_t>(left),
                                 static_cast<std::uint32_t>(right)});
    }
    static SourceInfo temporary_variable() { return SourceInfo(); }
    static SourceInfo ffi() { return SourceInfo(Kind::Ffi); }
    static SourceInfo test() { return SourceInfo(Kind::Test); }

    Kind kind() const { return span_.source ? Kind::Parser : static_cast<Kind>(span_.left); }
    Variant value() const {
        switch (kind()) {
        case Kind::Parser:
            return Parser{hold(span_.source), span_.left, span_.right};
        case Kind::Ffi:
            return Ffi{};
        case Kind::Test:
            return Test{};
        case Kind::TemporaryVariable:
            break;
        }
        return TemporaryVariable{};
    }
    bool is_parser() const { return static_cast<bool>(span_.source); }
    // The span, for the parser kind; null otherwise. Its `source` may not hold the text alive on its
    // own: keep it through `context()` or `hold`.
    const Parser* span() const { return span_.source ? &span_ : nullptr; }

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
        : span_{SourceRef::lent(source), static_cast<std::uint32_t>(left),
                static_cast<std::uint32_t>(right)} {}

    // Copies between nodes, which carry what holds the text along with them: the span as it is.
    struct AsIs {};
    SourceInfo(AsIs, const SourceInfo& other) : span_(other.span_) {}
    SourceInfo(AsIs, SourceInfo&& other) noexcept : span_(taken(other.span_)) {}
    void assign_as_is(const SourceInfo& other) { span_ = other.span_; }
    void assign_as_is(SourceInfo&& other) noexcept { span_ = taken(other.span_); }

    explicit SourceInfo(Parser span) : span_(std::move(span)) {}
    explicit SourceInfo(Kind kind) { span_.left = static_cast<std::uint32_t>(kind); }

    // Moves a span out, leaving a node without a place behind.
    static Parser taken(Parser& span) noexcept {
        Parser out{std::move(span.source), span.left, span.right};
        span.left = static_cast<std::uint32_t>(Kind::TemporaryVariable);
        return out;
    }

    // The parser kind has a source; the others have none, and their kind in `left`.
    Parser span_{SourceRef(), static_cast<std::uint32_t>(Kind::TemporaryVariable), 0};
};
// Every edge of a syntax tree carries one.
static_assert(sizeof(SourceInfo) == 2 * sizeof(void*));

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

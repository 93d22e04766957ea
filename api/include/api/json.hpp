// The one JSON codec of the wire records.
//
// Every record that crosses JSON (request and response bodies, sync fact lines, language-server and MCP
// values) is written and read through this header. A record declares its fields once with `record(...)`
// and `field(...)`; the shared routines below write it (compact, pretty, or as a value tree) and read it
// from text, from a value tree or from buffered content. The error texts are part of the product: they
// travel inside other messages to users, so they are built here and nowhere else.
//
// Three input forms, one set of decoding rules:
//   - text (bytes or UTF-8 text): errors carry " at line L column C" where reading stopped;
//   - a JSON value tree (`Tree`, insertion-ordered, later duplicate keys replace earlier ones in place);
//   - buffered content (`Content`): the copy that tagged and untagged enumerations decode their variant
//     from; it keeps duplicate keys and reports over-long arrays as "N elements in sequence".
#pragma once

#include <nlohmann/json.hpp>

#include "base/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iosfwd>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace api::json {

// In-memory JSON value tree: objects keep insertion order.
using Tree = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------
// Errors

struct Error {
    std::string message;
    // 0 when the error carries no position (value trees, buffered content).
    std::size_t line = 0;
    std::size_t column = 0;

    bool has_position() const noexcept { return line != 0; }
    // The display text: the message, then " at line L column C" when positioned.
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Message builders: the whole vocabulary of record decoding.
namespace msg {
// How a found value is described in "invalid type"/"invalid value" messages.
std::string unexpected_null();
std::string unexpected_bool(bool value);
std::string unexpected_unsigned(std::uint64_t value);
std::string unexpected_signed(std::int64_t value);
std::string unexpected_float(double value);
std::string unexpected_string(std::string_view value);
inline std::string unexpected_seq() {
    return "sequence";
}
inline std::string unexpected_map() {
    return "map";
}
inline std::string unexpected_unit_variant() {
    return "unit variant";
}

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error custom(std::string message);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "struct X with N elements" / "... with 1 element".
std::string with_elements(std::string_view what, std::size_t n);
} // namespace msg

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view bytes) noexcept;

// Shortest decimal form that reads back to the same double, as the writer prints it ("1.0", "1e20").
std::string format_float(double value);

// ---------------------------------------------------------------------------------------------------
// Buffered content: a compact tree that keeps duplicate keys and number widths.

class Content {
public:
    enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
    struct Node {
        Kind kind = Kind::Null;
        // String: byte length; Array: element count; Object: member count.
        std::uint32_t count = 0;
        union {
            bool b;
            std::uint64_t u;
            std::int64_t i;
            double f;
            // String: offset into the character arena; Array/Object: index of the first child node
            // (objects store key, value, key, value, ...).
            std::uint64_t offset = 0;
        };
    };
    using Index = std::uint32_t;

    Content();

    Index root() const noexcept { return root_; }
    const Node& node(Index i) const noexcept { return nodes_[i]; }
    std::string_view string(const Node& n) const noexcept { return {chars_.data() + n.offset, n.count}; }
    Index child(const Node& n, std::uint32_t k) const noexcept { return static_cast<Index>(n.offset) + k; }
    std::size_t memory_bytes() const noexcept { return nodes_.capacity() * sizeof(Node) + chars_.capacity(); }

    Tree to_tree() const;
    static Content from_tree(const Tree& tree);

private:
    friend class ContentBuilder;
    std::vector<Node> nodes_;
    std::string chars_;
    Index root_ = 0;
};

// Builds a Content value by events. With `merge_duplicate_keys` it gives value-tree semantics: a
// repeated key replaces the earlier value, at the earlier key's position.
class ContentBuilder {
public:
    explicit ContentBuilder(bool merge_duplicate_keys = false);
    void null();
    void boolean(bool v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);
    void string(std::string_view v);
    void begin_array();
    void begin_object();
    void key(std::string_view k);
    void end();
    // Appends a copy of one node of another content (iteratively; any depth).
    void copy(const Content& from, Content::Index node);
    Content finish();

private:
    void push(const Content::Node& n);
    void close_object(std::size_t first);
    Content out_;
    std::vector<Content::Node> pending_;
    std::vector<std::size_t> frames_;
    bool merge_;
};

// ---------------------------------------------------------------------------------------------------
// Sources: one value to read, in one of the three input forms.

template <class Sig> class FnRef;
template <class R, class... A> class FnRef<R(A...)> {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>) FnRef(F&& f)
    noexcept // NOLINT(google-explicit-constructor)
        : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
          }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

class Source;

class SeqAccess {
public:
    virtual ~SeqAccess() = default;
    // The next element's source, or nullptr when the sequence ends.
    virtual Result<Source*> next() = 0;
    // Number of elements when known in advance (value trees, buffered content).
    virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }
};

class MapAccess {
public:
    virtual ~MapAccess() = default;
    // The next key (valid until the next call), or nullopt when the object ends.
    virtual Result<std::optional<std::string_view>> next_key() = 0;
    // The source of the value of the key just read.
    virtual Result<Source*> value() = 0;
};

using SeqBody = FnRef<Status(SeqAccess&)>;
using MapBody = FnRef<Status(MapAccess&)>;

// The content of one variant of an externally tagged enumeration.
class VariantAccess {
public:
    virtual ~VariantAccess() = default;
    virtual Status unit() = 0;
    virtual Result<Source*> newtype() = 0;
    virtual Status struct_variant(std::string_view expecting, const SeqBody* seq, const MapBody* map) = 0;
};

class Source {
public:
    enum class Mode : std::uint8_t { Text, Tree, Content };
    virtual ~Source() = default;
    virtual Mode mode() const noexcept = 0;

    virtual Status read_string(std::string& out, std::string_view expecting = "a string") = 0;
    virtual Status read_bool(bool& out) = 0;
    // An integer of the named width ("u64", "u32", "usize") within [0, max].
    virtual Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view width) = 0;
    virtual Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                               std::string_view width) = 0;
    virtual Status read_float(double& out, std::string_view expecting = "f64") = 0;
    // An optional value: true when null was read (and consumed); false leaves the value to read.
    virtual Result<bool> read_null() = 0;
    // Any value, copied into a content builder.
    virtual Status read_content(ContentBuilder& into) = 0;
    virtual Status skip() = 0;
    // An array (seq != nullptr) or an object (map != nullptr); anything else fails with
    // "invalid type: {}, expected {expecting}".
    virtual Status read_container(std::string_view expecting, const SeqBody* seq, const MapBody* map) = 0;
    // A variant name ("variant identifier"): a string, or from buffered content also its index.
    virtual Status read_variant_identifier(std::span<const std::string_view> names, std::size_t& index) = 0;
    // An externally tagged enumeration: a name, or an object with the name as its only key.
    virtual Status read_enum(std::span<const std::string_view> names,
                             FnRef<Status(std::size_t, VariantAccess&)> variant) = 0;

    // Conveniences over the primitives above.
    Status read_seq(std::string_view expecting, SeqBody body) {
        return read_container(expecting, &body, nullptr);
    }
    Status read_map(std::string_view expecting, MapBody body) {
        return read_container(expecting, nullptr, &body);
    }
    Status read_struct(std::string_view expecting, SeqBody seq, MapBody map) {
        return read_container(expecting, &seq, &map);
    }
    Status read_tree(Tree& out);
    // The buffered content this source already reads from, if any: lets tagged enumerations decode a
    // variant in place instead of copying it first.
    virtual const Content* buffered(Content::Index& node) const {
        (void)node;
        return nullptr;
    }
};

// A source over a node of buffered content (or of a value tree converted to it).
class ContentSource final : public Source {
public:
    ContentSource(const Content& c, Content::Index node, Mode mode) : c_(&c), node_(node), mode_(mode) {}
    Mode mode() const noexcept override { return mode_; }
    Status read_string(std::string& out, std::string_view expecting) override;
    Status read_bool(bool& out) override;
    Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view width) override;
    Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                       std::string_view width) override;
    Status read_float(double& out, std::string_view expecting) override;
    Result<bool> read_null() override;
    Status read_content(ContentBuilder& into) override;
    Status skip() override { return {}; }
    Status read_container(std::string_view expecting, const SeqBody* seq, const MapBody* map) override;
    Status read_variant_identifier(std::span<const std::string_view> names, std::size_t& index) override;
    Status read_enum(std::span<const std::string_view> names,
                     FnRef<Status(std::size_t, VariantAccess&)> variant) override;

    const Content* buffered(Content::Index& node) const override {
        node = node_;
        return c_;
    }

    const Content::Node& node() const { return c_->node(node_); }
    std::string found() const;

private:
    const Content* c_;
    Content::Index node_;
    Mode mode_;
};

// ---------------------------------------------------------------------------------------------------
// Writers

class Writer {
public:
    virtual ~Writer() = default;
    virtual void null() = 0;
    virtual void boolean(bool v) = 0;
    virtual void u64(std::uint64_t v) = 0;
    virtual void i64(std::int64_t v) = 0;
    // NaN and infinities are written as null.
    virtual void f64(double v) = 0;
    virtual void string(std::string_view v) = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void begin_object() = 0;
    virtual void key(std::string_view k) = 0;
    virtual void end_object() = 0;
    virtual void tree(const Tree& value);
};

// Appends JSON text to a caller's buffer: compact (no white space) or pretty (two-space indent, no
// line break after the last closing bracket). Output is staged in a small internal buffer: the caller's
// buffer is complete after flush() or when the writer is destroyed.
class TextWriter final : public Writer {
public:
    TextWriter(std::string& out, bool pretty) : out_(&out), pretty_(pretty) {}
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;
    ~TextWriter() override { flush(); }
    void flush() {
        out_->append(stage_, staged_);
        staged_ = 0;
    }

    void null() override {
        before_value();
        put(std::string_view("null"));
    }
    void boolean(bool v) override {
        before_value();
        put(v ? std::string_view("true") : std::string_view("false"));
    }
    void u64(std::uint64_t v) override;
    void i64(std::int64_t v) override;
    void f64(double v) override;
    void string(std::string_view v) override {
        before_value();
        escaped(v);
    }
    void begin_array() override { open('[', false); }
    void end_array() override { close(']'); }
    void begin_object() override { open('{', true); }
    void key(std::string_view k) override {
        separator();
        escaped(k);
        if (pretty_)
            put(std::string_view(": "));
        else
            put(':');
    }
    void end_object() override { close('}'); }

private:
    static constexpr std::uint8_t kObject = 1;
    static constexpr std::uint8_t kHasMembers = 2;

    void before_value() {
        // Inside an object the key has already placed the separator.
        if (depth_ && !(top() & kObject))
            separator();
    }
    void separator() {
        std::uint8_t& t = top();
        if (t & kHasMembers)
            put(',');
        t |= kHasMembers;
        if (pretty_)
            indent(depth_);
    }
    void open(char c, bool object) {
        before_value();
        put(c);
        ++depth_;
        if (depth_ > kInline)
            deep_.push_back(0);
        top() = object ? kObject : 0;
    }
    void close(char c) {
        const bool had = top() & kHasMembers;
        if (depth_ > kInline)
            deep_.pop_back();
        --depth_;
        if (pretty_ && had)
            indent(depth_);
        put(c);
    }
    // A quoted string; the common case (nothing to escape, room in the stage) is one copy.
    void escaped(std::string_view s) {
        if (s.size() + 2 <= kStage - staged_ && plain(s)) {
            char* p = stage_ + staged_;
            p[0] = '"';
            std::memcpy(p + 1, s.data(), s.size());
            p[s.size() + 1] = '"';
            staged_ += s.size() + 2;
            return;
        }
        escaped_slow(s);
    }
    static bool plain(std::string_view s) noexcept;
    void escaped_slow(std::string_view s);
    void put(char c) {
        if (staged_ == kStage)
            flush();
        stage_[staged_++] = c;
    }
    void put(std::string_view s) {
        if (s.size() <= kStage - staged_) {
            std::memcpy(stage_ + staged_, s.data(), s.size());
            staged_ += s.size();
            return;
        }
        flush();
        out_->append(s);
    }
    void indent(std::size_t depth);
    std::uint8_t& top() { return depth_ <= kInline ? inline_[depth_ - 1] : deep_[depth_ - 1 - kInline]; }

    std::string* out_;
    bool pretty_;
    static constexpr std::size_t kStage = 1024;
    std::size_t staged_ = 0;
    char stage_[kStage];
    // One entry per open container: bit 0 = object, bit 1 = has members. Records nest shallowly, so
    // the first levels live inline and a writer costs no allocation.
    static constexpr std::size_t kInline = 32;
    std::size_t depth_ = 0;
    std::array<std::uint8_t, kInline> inline_{};
    std::vector<std::uint8_t> deep_;
};

// Builds a value tree.
class TreeWriter final : public Writer {
public:
    void null() override { put(Tree(nullptr)); }
    void boolean(bool v) override { put(Tree(v)); }
    void u64(std::uint64_t v) override { put(Tree(v)); }
    void i64(std::int64_t v) override;
    void f64(double v) override;
    void string(std::string_view v) override { put(Tree(std::string(v))); }
    void begin_array() override;
    void end_array() override { stack_.pop_back(); }
    void begin_object() override;
    void key(std::string_view k) override { key_ = std::string(k); }
    void end_object() override { stack_.pop_back(); }
    Tree take() { return std::move(root_); }

private:
    Tree* put(Tree v);
    Tree root_;
    std::vector<Tree*> stack_;
    std::string key_;
};

// ---------------------------------------------------------------------------------------------------
// Codecs: Codec<T>::decode(Source&, T&) and Codec<T>::encode(Writer&, const T&).

template <class T> struct Codec;

template <class T>
concept Encodable = requires(Writer& w, const T& v) {
    Codec<T>::encode(w, v);
};

template <> struct Codec<std::string> {
    static Status decode(Source& s, std::string& out) { return s.read_string(out); }
    template <class W> static void encode(W& w, const std::string& v) { w.string(v); }
};
template <> struct Codec<bool> {
    static Status decode(Source& s, bool& out) { return s.read_bool(out); }
    template <class W> static void encode(W& w, bool v) { w.boolean(v); }
};
template <> struct Codec<std::uint64_t> {
    static Status decode(Source& s, std::uint64_t& out) {
        return s.read_unsigned(out, std::numeric_limits<std::uint64_t>::max(), "u64");
    }
    template <class W> static void encode(W& w, std::uint64_t v) { w.u64(v); }
};
template <> struct Codec<std::uint32_t> {
    static Status decode(Source& s, std::uint32_t& out) {
        std::uint64_t v = 0;
        auto st = s.read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
        out = static_cast<std::uint32_t>(v);
        return st;
    }
    template <class W> static void encode(W& w, std::uint32_t v) { w.u64(v); }
};
template <> struct Codec<std::int64_t> {
    static Status decode(Source& s, std::int64_t& out) {
        return s.read_signed(out, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), "i64");
    }
    template <class W> static void encode(W& w, std::int64_t v) { w.i64(v); }
};
template <> struct Codec<std::int32_t> {
    static Status decode(Source& s, std::int32_t& out) {
        std::int64_t v = 0;
        auto st = s.read_signed(v, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), "i32");
        out = static_cast<std::int32_t>(v);
        return st;
    }
    template <class W> static void encode(W& w, std::int32_t v) { w.i64(v); }
};
template <> struct Codec<double> {
    static Status decode(Source& s, double& out) { return s.read_float(out); }
    template <class W> static void encode(W& w, double v) { w.f64(v); }
};
// Any JSON value, kept whole.
template <> struct Codec<Tree> {
    static Status decode(Source& s, Tree& out) { return s.read_tree(out); }
    template <class W> static void encode(W& w, const Tree& v) { w.tree(v); }
};

// A size written as "usize" in messages (positions, line and column numbers).
struct Usize {
    std::uint64_t value = 0;
    friend auto operator<=>(const Usize&, const Usize&) = default;
};
template <> struct Codec<Usize> {
    static Status decode(Source& s, Usize& out) {
        return s.read_unsigned(out.value, std::numeric_limits<std::uint64_t>::max(), "usize");
    }
    template <class W> static void encode(W& w, Usize v) { w.u64(v.value); }
};

template <class T> struct Codec<std::optional<T>> {
    static Status decode(Source& s, std::optional<T>& out) {
        auto is_null = s.read_null();
        if (!is_null)
            return std::unexpected(std::move(is_null.error()));
        if (*is_null) {
            out.reset();
            return {};
        }
        T v{};
        if (auto st = Codec<T>::decode(s, v); !st)
            return st;
        out = std::move(v);
        return {};
    }
    template <class W> static void encode(W& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::encode(w, *v);
        else
            w.null();
    }
};

namespace detail {
// Room reserved up front for a list of known length: at most 1 MiB of elements.
template <class T> std::size_t reserve_for(std::optional<std::size_t> hint) {
    if (!hint)
        return 0;
    constexpr std::size_t cap = (std::size_t{1} << 20) / (sizeof(T) ? sizeof(T) : 1);
    return *hint < cap ? *hint : cap;
}
} // namespace detail

template <class T> struct Codec<std::vector<T>> {
    static Status decode(Source& s, std::vector<T>& out) {
        return s.read_seq("a sequence", [&](SeqAccess& seq) -> Status {
            out.clear();
            out.reserve(detail::reserve_for<T>(seq.size_hint()));
            for (;;) {
                auto el = seq.next();
                if (!el)
                    return std::unexpected(std::move(el.error()));
                if (!*el)
                    return {};
                T v{};
                if (auto st = Codec<T>::decode(**el, v); !st)
                    return st;
                out.push_back(std::move(v));
            }
        });
    }
    template <class W> static void encode(W& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v)
            Codec<T>::encode(w, e);
        w.end_array();
    }
};

// An ordered set: elements are inserted one by one, equal ones collapse.
template <class T> struct Codec<std::set<T>> {
    static Status decode(Source& s, std::set<T>& out) {
        return s.read_seq("a sequence", [&](SeqAccess& seq) -> Status {
            out.clear();
            for (;;) {
                auto el = seq.next();
                if (!el)
                    return std::unexpected(std::move(el.error()));
                if (!*el)
                    return {};
                T v{};
                if (auto st = Codec<T>::decode(**el, v); !st)
                    return st;
                out.insert(std::move(v));
            }
        });
    }
    template <class W> static void encode(W& w, const std::set<T>& v) {
        w.begin_array();
        for (const auto& e : v)
            Codec<T>::encode(w, e);
        w.end_array();
    }
};

template <class A, class B> struct Codec<std::pair<A, B>> {
    static Status decode(Source& s, std::pair<A, B>& out) {
        return s.read_seq("a tuple of size 2", [&](SeqAccess& seq) -> Status {
            auto first = seq.next();
            if (!first)
                return std::unexpected(std::move(first.error()));
            if (!*first)
                return std::unexpected(msg::invalid_length(0, "a tuple of size 2"));
            if (auto st = Codec<A>::decode(**first, out.first); !st)
                return st;
            auto second = seq.next();
            if (!second)
                return std::unexpected(std::move(second.error()));
            if (!*second)
                return std::unexpected(msg::invalid_length(1, "a tuple of size 2"));
            return Codec<B>::decode(**second, out.second);
        });
    }
    template <class W> static void encode(W& w, const std::pair<A, B>& v) {
        w.begin_array();
        Codec<A>::encode(w, v.first);
        Codec<B>::encode(w, v.second);
        w.end_array();
    }
};

namespace detail {
template <class M> Status decode_string_map(Source& s, M& out) {
    return s.read_map("a map", [&](MapAccess& map) -> Status {
        out.clear();
        for (;;) {
            auto k = map.next_key();
            if (!k)
                return std::unexpected(std::move(k.error()));
            if (!*k)
                return {};
            std::string key(**k);
            auto v = map.value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            typename M::mapped_type value{};
            if (auto st = Codec<typename M::mapped_type>::decode(**v, value); !st)
                return st;
            out.insert_or_assign(std::move(key), std::move(value));
        }
    });
}
template <class W, class M> void encode_string_map(W& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
        w.key(k);
        Codec<typename M::mapped_type>::encode(w, v);
    }
    w.end_object();
}
} // namespace detail

template <class V> struct Codec<std::map<std::string, V>> {
    static Status decode(Source& s, std::map<std::string, V>& out) {
        return detail::decode_string_map(s, out);
    }
    template <class W> static void encode(W& w, const std::map<std::string, V>& v) {
        detail::encode_string_map(w, v);
    }
};
template <class V> struct Codec<std::unordered_map<std::string, V>> {
    static Status decode(Source& s, std::unordered_map<std::string, V>& out) {
        return detail::decode_string_map(s, out);
    }
    template <class W> static void encode(W& w, const std::unordered_map<std::string, V>& v) {
        detail::encode_string_map(w, v);
    }
};

// ---------------------------------------------------------------------------------------------------
// Record descriptors

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T, class M> struct Field {
    std::string_view key;
    M T::*member;
    // Optional fields (std::optional) are absent when missing; Defaulted ones keep their
    // default-constructed value; Required ones fail with "missing field".
    Presence presence;
};

namespace detail {
template <class M> struct is_optional : std::false_type {};
template <class M> struct is_optional<std::optional<M>> : std::true_type {};
} // namespace detail

template <class T, class M> constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member, detail::is_optional<M>::value ? Presence::Optional : Presence::Required};
}
template <class T, class M> constexpr Field<T, M> field_or_default(std::string_view key, M T::*member) {
    return {key, member, Presence::Defaulted};
}

// A record: its name (as used in messages: "struct X" or "struct variant E::V") and its fields in
// declaration order, which is also the key order on output and the element order of the array form.
template <class T, class... M> struct Record {
    std::string_view expecting; // e.g. "struct Value"
    std::tuple<Field<T, M>...> fields;
    static constexpr std::size_t size = sizeof...(M);
};

template <class T, class... M>
constexpr Record<T, M...> record(std::string_view expecting, Field<T, M>... fs) {
    return {expecting, std::tuple<Field<T, M>...>(fs...)};
}

namespace detail {
// "struct X with N elements": the record's expecting text with the count.
std::string record_length_expectation(std::string_view expecting, std::size_t n);

template <class T, class R, std::size_t... I>
Status decode_field_at(const R& r, std::size_t idx, Source& s, T& out, std::index_sequence<I...>) {
    Status st{};
    ((idx == I
          ? (void)(st = Codec<std::remove_cvref_t<decltype(out.*(std::get<I>(r.fields).member))>>::decode(
                       s, out.*(std::get<I>(r.fields).member)))
          : void()),
     ...);
    return st;
}

template <class R, std::size_t... I>
std::array<std::string_view, R::size> keys_of(const R& r, std::index_sequence<I...>) {
    return {std::get<I>(r.fields).key...};
}
template <class R, std::size_t... I>
std::array<Presence, R::size> presence_of(const R& r, std::index_sequence<I...>) {
    return {std::get<I>(r.fields).presence...};
}
} // namespace detail

// Reads a record from an object (keys in any order, unknown keys skipped unless `deny_unknown`) or from
// an array of its field values in declaration order.
template <class T, class... M>
Status decode_record(Source& s, T& out, const Record<T, M...>& r, bool deny_unknown = false) {
    constexpr std::size_t n = sizeof...(M);
    using Seq = std::make_index_sequence<n>;
    const auto keys = detail::keys_of(r, Seq{});
    auto seq_body = [&](SeqAccess& seq) -> Status {
        for (std::size_t i = 0; i < n; ++i) {
            auto el = seq.next();
            if (!el)
                return std::unexpected(std::move(el.error()));
            if (!*el)
                return std::unexpected(
                    msg::invalid_length(i, detail::record_length_expectation(r.expecting, n)));
            if (auto st = detail::decode_field_at(r, i, **el, out, Seq{}); !st)
                return st;
        }
        return {};
    };
    auto map_body = [&](MapAccess& map) -> Status {
        std::array<bool, n> seen{};
        for (;;) {
            auto k = map.next_key();
            if (!k)
                return std::unexpected(std::move(k.error()));
            if (!*k)
                break;
            std::size_t idx = n;
            for (std::size_t i = 0; i < n; ++i)
                if (keys[i] == **k) {
                    idx = i;
                    break;
                }
            if (idx == n) {
                if (deny_unknown)
                    return std::unexpected(msg::unknown_field(**k, keys));
                auto v = map.value();
                if (!v)
                    return std::unexpected(std::move(v.error()));
                if (auto st = (*v)->skip(); !st)
                    return st;
                continue;
            }
            if (seen[idx])
                return std::unexpected(msg::duplicate_field(keys[idx]));
            seen[idx] = true;
            auto v = map.value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            if (auto st = detail::decode_field_at(r, idx, **v, out, Seq{}); !st)
                return st;
        }
        const auto presence = detail::presence_of(r, Seq{});
        for (std::size_t i = 0; i < n; ++i)
            if (!seen[i] && presence[i] == Presence::Required)
                return std::unexpected(msg::missing_field(keys[i]));
        return {};
    };
    return s.read_struct(r.expecting, seq_body, map_body);
}

template <class W, class T, class... M> void encode_record(W& w, const T& v, const Record<T, M...>& r) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
            ((w.key(f.key), Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::encode(w, v.*(f.member))),
             ...);
        },
        r.fields);
    w.end_object();
}

// A codec from a descriptor: `template <> struct Codec<X> : RecordCodec<X> { static constexpr auto
// descriptor = record<X>(...); };`
template <class T> struct RecordCodec {
    static Status decode(Source& s, T& out) { return decode_record(s, out, Codec<T>::descriptor); }
    template <class W> static void encode(W& w, const T& v) { encode_record(w, v, Codec<T>::descriptor); }
};

// An externally tagged enumeration whose variants carry no fields, written as the variant's name.
template <class E, std::size_t N> struct UnitEnum {
    std::array<std::string_view, N> names;
    std::array<E, N> values;
};

template <class E, std::size_t N> Status decode_unit_enum(Source& s, E& out, const UnitEnum<E, N>& d) {
    return s.read_enum(d.names, [&](std::size_t idx, VariantAccess& va) -> Status {
        out = d.values[idx];
        return va.unit();
    });
}
template <class W, class E, std::size_t N> void encode_unit_enum(W& w, E v, const UnitEnum<E, N>& d) {
    for (std::size_t i = 0; i < N; ++i)
        if (d.values[i] == v) {
            w.string(d.names[i]);
            return;
        }
    w.null();
}
template <class E> struct UnitEnumCodec {
    static Status decode(Source& s, E& out) { return decode_unit_enum(s, out, Codec<E>::descriptor); }
    template <class W> static void encode(W& w, E v) { encode_unit_enum(w, v, Codec<E>::descriptor); }
};

// An internally tagged enumeration: reads the tag (key `tag_key`, anywhere in the object, or the first
// element of an array) and buffers everything else; the caller then decodes the variant from `rest`
// with a Content-mode source.
Status read_internally_tagged(Source& s, std::string_view tag_key, std::string_view expecting,
                              std::span<const std::string_view> names, std::size_t& index, Content& rest);

// An adjacently tagged enumeration: an object with `tag_key` (read like a variant without fields) and
// `content_key` in either order, or an array [tag, content]. The content is always decoded from a
// buffered copy.
Status read_adjacently_tagged(Source& s, std::string_view tag_key, std::string_view content_key,
                              std::string_view expecting, std::span<const std::string_view> names,
                              FnRef<Status(std::size_t, Source&)> variant);

// ---------------------------------------------------------------------------------------------------
// Entry points

namespace detail {
// Reads one complete JSON text (then only white space) with `body`.
Status decode_text(std::string_view text, bool validate_utf8, FnRef<Status(Source&)> body);
Status decode_tree(const Tree& tree, FnRef<Status(Source&)> body);
} // namespace detail

// Parses a JSON text into buffered content (`merge_duplicate_keys` gives value-tree semantics).
Result<Content> parse(std::string_view text, bool merge_duplicate_keys = true);
// Parses a JSON text into a value tree.
Result<Tree> parse_tree(std::string_view text);

template <class T> Result<T> from_text(std::string_view text) {
    T out{};
    auto st = detail::decode_text(text, false, [&](Source& s) { return Codec<T>::decode(s, out); });
    if (!st)
        return std::unexpected(std::move(st.error()));
    return out;
}
// Bytes that must hold valid UTF-8 in every string.
template <class T> Result<T> from_bytes(std::string_view bytes) {
    T out{};
    auto st = detail::decode_text(bytes, true, [&](Source& s) { return Codec<T>::decode(s, out); });
    if (!st)
        return std::unexpected(std::move(st.error()));
    return out;
}
// Reads at most `limit` bytes from a stream (a message whose length was declared up front); a read
// error ends the decode with that error.
Result<std::string> read_limited(std::istream& in, std::size_t limit);
template <class T> Result<T> from_stream(std::istream& in, std::size_t limit) {
    auto bytes = read_limited(in, limit);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    return from_bytes<T>(*bytes);
}
template <class T> Result<T> from_tree(const Tree& tree) {
    T out{};
    auto st = detail::decode_tree(tree, [&](Source& s) { return Codec<T>::decode(s, out); });
    if (!st)
        return std::unexpected(std::move(st.error()));
    return out;
}
template <class T> Result<T> from_content(const Content& c, Content::Index node) {
    T out{};
    ContentSource src(c, node, Source::Mode::Content);
    if (auto st = Codec<T>::decode(src, out); !st)
        return std::unexpected(std::move(st.error()));
    return out;
}
template <class T> Result<T> from_content(const Content& c) {
    return from_content<T>(c, c.root());
}

template <class T> void write_compact(std::string& sink, const T& v) {
    TextWriter w(sink, false);
    Codec<T>::encode(w, v);
}
template <class T> std::string to_compact(const T& v) {
    std::string out;
    out.reserve(128);
    write_compact(out, v);
    return out;
}
template <class T> std::string to_pretty(const T& v) {
    std::string out;
    out.reserve(128);
    {
        TextWriter w(out, true);
        Codec<T>::encode(w, v);
    }
    return out;
}
template <class T> Tree to_tree(const T& v) {
    TreeWriter w;
    Codec<T>::encode(w, v);
    return w.take();
}

// ---------------------------------------------------------------------------------------------------
// Multi-line debug rendering of records (logged before requests are sent): the record's name, then one
// line per field with its name and value, four spaces per level.
//
//     AuthorizeQuery {
//         actor_type: "User",
//         context_facts: [],
//         page_size: Some(
//             10,
//         ),
//     }

using base::text::debug_quoted;

namespace detail {
inline void debug_indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(4 * level), ' ');
}
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

template <class T> void debug_value(std::string& out, const T& v, int level) {
    if constexpr (std::is_same_v<T, std::string>) {
        out += debug_quoted(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (is_optional<T>::value) {
        if (!v) {
            out += "None";
        } else {
            out += "Some(\n";
            debug_indent(out, level + 1);
            debug_value(out, *v, level + 1);
            out += ",\n";
            debug_indent(out, level);
            out += ")";
        }
    } else if constexpr (is_vector<T>::value) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (const auto& e : v) {
            debug_indent(out, level + 1);
            debug_value(out, e, level + 1);
            out += ",\n";
        }
        debug_indent(out, level);
        out += "]";
    } else {
        const auto& r = Codec<T>::descriptor;
        std::string_view name = r.expecting;
        if (name.starts_with("struct "))
            name.remove_prefix(7);
        out += name;
        out += " {\n";
        std::apply(
            [&](const auto&... f) {
                ((debug_indent(out, level + 1), out += f.key, out += ": ",
                  debug_value(out, v.*(f.member), level + 1), out += ",\n"),
                 ...);
            },
            r.fields);
        debug_indent(out, level);
        out += "}";
    }
}
} // namespace detail

template <class T> std::string debug_string(const T& v) {
    std::string out;
    detail::debug_value(out, v, 0);
    return out;
}

// Value trees written as text.
std::string dump(const Tree& tree, bool pretty = false);

} // namespace api::json

/*
 * Turns values into JSON text or into a Tree through one Writer interface. Writer::tree walks a
 * Tree and makes one call per scalar, key, and container start or end; TextWriter answers these
 * calls by appending characters, while TreeWriter stores the values in a new Tree. Inside an
 * object the key has to be given before its value, because the value is placed under the last key.
 * dump joins the walk to a TextWriter to serialise a whole Tree.
 */
#include "api/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace api::json {

namespace {

// 0: written as is; otherwise the character after the backslash ('u' for \u00XX).
constexpr auto kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = 'u';
    // These must follow the loop: five of them are control characters and replace the 'u' it gave
    // them.
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// Whether any of eight bytes is a control character, a double quote or a backslash (false positives
// are possible after a true one; the exact place is found byte by byte).
inline bool may_need_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    // Subtracting sets a byte's top bit if it was below 0x20, or if the XOR made it zero. The
    // masks with the complement drop bytes from 0x80 up, so UTF-8 text is not flagged. For example
    // 0x1F - 0x20 gives 0xFF and is flagged, while 'a' gives 0x41 and is not.
    return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

} // namespace

void TextWriter::indent(std::size_t depth) {
    put('\n');
    for (std::size_t k = 0; k < 2 * depth; ++k)
        put(' ');
}

// Eight bytes at a time; a flag is only ever raised where a byte really needs escaping (borrows start
// at such a byte), so no flag means nothing to escape.
bool TextWriter::plain(std::string_view s) noexcept {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n < 8) {
        // The padding needs no escaping, so only the n copied bytes can raise a flag; an empty
        // string is plain.
        std::uint64_t w = 0x6161616161616161ULL; // padded with 'a'
        std::memcpy(&w, p, n);
        return !may_need_escape(w);
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (may_need_escape(w))
            return false;
    }
    if (i < n) {
        std::uint64_t w;
        // The last eight bytes overlap ones already checked, which avoids a partial read. With n =
        // 13 the loop covers 0 to 7 and this covers 5 to 12.
        std::memcpy(&w, p + n - 8, 8);
        return !may_need_escape(w);
    }
    return true;
}

// Copies unescaped runs whole and breaks only at a byte that needs a backslash; start marks where
// the pending run begins.
void TextWriter::escaped_slow(std::string_view s) {
    put('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative indices where char is signed.
        const char e = kEscape[static_cast<unsigned char>(s[i])];
        if (!e)
            continue;
        put(s.substr(start, i - start));
        put('\\');
        put(e);
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(s[i]);
            put('0');
            put('0');
            put(hex[c >> 4]);
            put(hex[c & 0xF]);
        }
        start = i + 1;
    }
    put(s.substr(start));
    put('"');
}

void TextWriter::u64(std::uint64_t v) {
    before_value();
    // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void TextWriter::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void TextWriter::f64(double v) {
    // JSON has no form for NaN or infinity, so they become null.
    if (!std::isfinite(v)) {
        null();
        return;
    }
    before_value();
    put(format_float(v));
}

// A value tree through any writer (iteratively, so deep trees are safe).
void Writer::tree(const Tree& value) {
    // An open container and its next child to write.
    struct Frame {
        const Tree* t;
        Tree::const_iterator it;
    };
    std::vector<Frame> stack;
    auto emit = [&](const Tree& t) {
        switch (t.type()) {
        case Tree::value_t::null:
        case Tree::value_t::discarded:
        case Tree::value_t::binary:
            null();
            break;
        case Tree::value_t::boolean:
            boolean(t.get<bool>());
            break;
        case Tree::value_t::number_unsigned:
            u64(t.get<std::uint64_t>());
            break;
        case Tree::value_t::number_integer:
            i64(t.get<std::int64_t>());
            break;
        case Tree::value_t::number_float:
            f64(t.get<double>());
            break;
        case Tree::value_t::string:
            string(t.get_ref<const std::string&>());
            break;
        case Tree::value_t::array:
            begin_array();
            stack.push_back({&t, t.begin()});
            break;
        case Tree::value_t::object:
            begin_object();
            stack.push_back({&t, t.begin()});
            break;
        }
    };
    emit(value);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.t->end()) {
            // Read before the pop, which invalidates f.
            const bool object = f.t->is_object();
            stack.pop_back();
            object ? end_object() : end_array();
            continue;
        }
        // Advance before emit: opening a nested container pushes onto the stack and may move the
        // frame f refers to.
        auto it = f.it++;
        if (f.t->is_object())
            key(it.key());
        emit(*it);
    }
}

// Stores v as the root, at the end of the innermost open array, or under key_ in the innermost
// open object, where a repeated key replaces the earlier value. The returned pointer lets a new
// container go onto stack_; it holds only while its parent array gets no further element, since
// push_back may move the elements.
Tree* TreeWriter::put(Tree v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return &root_;
    }
    Tree& top = *stack_.back();
    if (top.is_array()) {
        top.push_back(std::move(v));
        return &top.back();
    }
    Tree& slot = top[key_];
    slot = std::move(v);
    return &slot;
}

void TreeWriter::i64(std::int64_t v) {
    // Non-negative numbers are stored as unsigned, so 5 gives the same kind of node through i64 as
    // through u64.
    if (v >= 0)
        put(Tree(static_cast<std::uint64_t>(v)));
    else
        put(Tree(v));
}

void TreeWriter::f64(double v) {
    if (!std::isfinite(v))
        put(Tree(nullptr));
    else
        put(Tree(v));
}

void TreeWriter::begin_array() {
    stack_.push_back(put(Tree::array()));
}
void TreeWriter::begin_object() {
    stack_.push_back(put(Tree::object()));
}

std::string dump(const Tree& tree, bool pretty) {
    std::string out;
    out.reserve(128);
    {
        TextWriter w(out, pretty);
        w.tree(tree);
    }
    return out;
}

} // namespace api::json

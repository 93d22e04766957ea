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
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

constexpr std::uint8_t kObject = 1;
constexpr std::uint8_t kHasMembers = 2;

} // namespace

void TextWriter::flush() {
    out_->append(stage_, staged_);
    staged_ = 0;
}

void TextWriter::put(std::string_view s) {
    if (s.size() <= kStage - staged_) {
        std::memcpy(stage_ + staged_, s.data(), s.size());
        staged_ += s.size();
        return;
    }
    flush();
    out_->append(s);
}

void TextWriter::indent(std::size_t depth) {
    put('\n');
    for (std::size_t k = 0; k < 2 * depth; ++k)
        put(' ');
}

namespace {
// Whether any of eight bytes is a control character, a double quote or a backslash (false positives
// are possible after a true one; the exact place is found byte by byte).
inline bool may_need_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}
} // namespace

void TextWriter::escaped(std::string_view s) {
    std::size_t i = 0;
    while (s.size() - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (may_need_escape(w))
            break;
        i += 8;
    }
    while (i < s.size() && !kEscape[static_cast<unsigned char>(s[i])])
        ++i;
    if (i == s.size() && s.size() + 2 <= kStage - staged_) {
        // The common case: nothing to escape and room in the stage.
        char* p = stage_ + staged_;
        p[0] = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        staged_ += s.size() + 2;
        return;
    }
    put('"');
    std::size_t start = 0;
    for (; i < s.size(); ++i) {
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

void TextWriter::separator() {
    std::uint8_t& t = top();
    if (t & kHasMembers)
        put(',');
    t |= kHasMembers;
    if (pretty_)
        indent(depth_);
}

void TextWriter::before_value() {
    // Inside an object the key has already placed the separator.
    if (depth_ && !(top() & kObject))
        separator();
}

void TextWriter::open(char c, bool object) {
    before_value();
    put(c);
    ++depth_;
    if (depth_ > kInline)
        deep_.push_back(0);
    top() = object ? kObject : 0;
}

void TextWriter::close(char c) {
    const bool had = top() & kHasMembers;
    if (depth_ > kInline)
        deep_.pop_back();
    --depth_;
    if (pretty_ && had)
        indent(depth_);
    put(c);
}

void TextWriter::null() {
    before_value();
    put("null");
}
void TextWriter::boolean(bool v) {
    before_value();
    put(v ? std::string_view("true") : std::string_view("false"));
}
void TextWriter::u64(std::uint64_t v) {
    before_value();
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
    if (!std::isfinite(v)) {
        null();
        return;
    }
    before_value();
    put(format_float(v));
}
void TextWriter::string(std::string_view v) {
    before_value();
    escaped(v);
}
void TextWriter::begin_array() {
    open('[', false);
}
void TextWriter::end_array() {
    close(']');
}
void TextWriter::begin_object() {
    open('{', true);
}
void TextWriter::key(std::string_view k) {
    separator();
    escaped(k);
    put(pretty_ ? std::string_view(": ") : std::string_view(":"));
}
void TextWriter::end_object() {
    close('}');
}

// A value tree through any writer (iteratively, so deep trees are safe).
void Writer::tree(const Tree& value) {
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
            const bool object = f.t->is_object();
            stack.pop_back();
            object ? end_object() : end_array();
            continue;
        }
        auto it = f.it++;
        if (f.t->is_object())
            key(it.key());
        emit(*it);
    }
}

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

#include "api/json.hpp"

#include <charconv>
#include <cmath>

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

void write_escaped(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char e = kEscape[static_cast<unsigned char>(s[i])];
        if (!e)
            continue;
        out.append(s.data() + start, i - start);
        out.push_back('\\');
        out.push_back(e);
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            auto c = static_cast<unsigned char>(s[i]);
            out += "00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
    out.push_back('"');
}

constexpr std::uint8_t kObject = 1;
constexpr std::uint8_t kHasMembers = 2;

} // namespace

void TextWriter::separator() {
    std::uint8_t& top = stack_.back();
    if (top & kHasMembers)
        out_->push_back(',');
    top |= kHasMembers;
    if (pretty_) {
        out_->push_back('\n');
        out_->append(2 * stack_.size(), ' ');
    }
}

void TextWriter::before_value() {
    // Inside an object the key has already placed the separator.
    if (!stack_.empty() && !(stack_.back() & kObject))
        separator();
}

void TextWriter::open(char c, bool object) {
    before_value();
    out_->push_back(c);
    stack_.push_back(object ? kObject : 0);
}

void TextWriter::close(char c) {
    const bool had = stack_.back() & kHasMembers;
    stack_.pop_back();
    if (pretty_ && had) {
        out_->push_back('\n');
        out_->append(2 * stack_.size(), ' ');
    }
    out_->push_back(c);
}

void TextWriter::null() {
    before_value();
    out_->append("null");
}
void TextWriter::boolean(bool v) {
    before_value();
    out_->append(v ? "true" : "false");
}
void TextWriter::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, r.ptr);
}
void TextWriter::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, r.ptr);
}
void TextWriter::f64(double v) {
    if (!std::isfinite(v)) {
        null();
        return;
    }
    before_value();
    out_->append(format_float(v));
}
void TextWriter::string(std::string_view v) {
    before_value();
    write_escaped(*out_, v);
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
    write_escaped(*out_, k);
    out_->append(pretty_ ? ": " : ":");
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
    TextWriter w(out, pretty);
    w.tree(tree);
    return out;
}

} // namespace api::json

/*
 * Buffers JSON-like values in a flat Content and reads them back. ContentBuilder takes events in
 * document order and keeps nodes pending until their container ends; then the children move as one
 * contiguous block into the node array, while texts share one character buffer. ContentSource is a
 * cursor on one node that hands out child cursors for sequences, maps and enum variants; its mode
 * changes some acceptance rules and messages. Trees convert in both directions through the same
 * layout. Builder calls must pair each begin with an end, and in objects a key precedes its value.
 */
#include "api/json.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

namespace api::json {

using Kind = Content::Kind;
using Node = Content::Node;

// A default Content is a valid null value: one default node, with the root pointing at it.
Content::Content() {
    nodes_.push_back(Node{});
    root_ = 0;
}

// ---------------------------------------------------------------------------------------------------
// Builder

ContentBuilder::ContentBuilder(bool merge_duplicate_keys) : merge_(merge_duplicate_keys) {
    // Drops the null node that a default Content carries. From here on nodes_ grows in end() and
    // finish() alone, so it holds just the nodes of the value being built.
    out_.nodes_.clear();
}

// Nodes wait here instead of going straight to nodes_, because the descendants of a nested
// container would otherwise land between its siblings and break up the contiguous child block.
void ContentBuilder::push(const Node& n) {
    pending_.push_back(n);
}

void ContentBuilder::null() {
    push(Node{});
}
void ContentBuilder::boolean(bool v) {
    Node n;
    n.kind = Kind::Bool;
    n.b = v;
    push(n);
}
void ContentBuilder::u64(std::uint64_t v) {
    Node n;
    n.kind = Kind::U64;
    n.u = v;
    push(n);
}
void ContentBuilder::i64(std::int64_t v) {
    Node n;
    n.kind = Kind::I64;
    n.i = v;
    push(n);
}
void ContentBuilder::f64(double v) {
    Node n;
    n.kind = Kind::F64;
    n.f = v;
    push(n);
}
void ContentBuilder::string(std::string_view v) {
    Node n;
    n.kind = Kind::String;
    // The node records where its text starts in the shared buffer and how long it is, so it stays
    // meaningful when chars_ reallocates. A pointer would not.
    n.offset = out_.chars_.size();
    n.count = static_cast<std::uint32_t>(v.size());
    out_.chars_.append(v);
    push(n);
}
// A key is an ordinary string node. What makes it a key is its even position among the children of
// an object.
void ContentBuilder::key(std::string_view k) {
    string(k);
}

void ContentBuilder::begin_array() {
    Node n;
    n.kind = Kind::Array;
    push(n);
    // Remembers the index of the first child to come. The head of the container then sits at that
    // index minus one, which is where end() looks for it.
    frames_.push_back(pending_.size());
}
void ContentBuilder::begin_object() {
    Node n;
    n.kind = Kind::Object;
    push(n);
    frames_.push_back(pending_.size());
}

// Merges repeated keys among the pending key/value pairs starting at first. slot_of maps each
// member to the first member with the same key. For a:1, b:2, a:3 it is {0, 1, 0}, and the pairs
// shrink to a:3, b:2.
void ContentBuilder::close_object(std::size_t first) {
    // Value-tree semantics: a later duplicate replaces the earlier value at the earlier position.
    const std::size_t members = (pending_.size() - first) / 2;
    auto key_of = [&](std::size_t m) { return out_.string(pending_[first + 2 * m]); };
    std::vector<std::size_t> slot_of;
    bool any_dup = false;
    if (members > 1) {
        slot_of.resize(members);
        // Small objects are compared pairwise, which avoids building a hash table; larger ones use
        // the map below to avoid quadratic work.
        if (members <= 16) {
            for (std::size_t m = 0; m < members; ++m) {
                slot_of[m] = m;
                for (std::size_t e = 0; e < m; ++e)
                    if (slot_of[e] == e && key_of(e) == key_of(m)) {
                        slot_of[m] = e;
                        any_dup = true;
                        break;
                    }
            }
        } else {
            // The views used as keys point into out_.chars_, which must not grow while this map is
            // alive. Nothing in this function appends to it.
            std::unordered_map<std::string_view, std::size_t> seen;
            seen.reserve(members);
            for (std::size_t m = 0; m < members; ++m) {
                // emplace leaves an existing entry alone, so it->second is the index of the first
                // member with this key.
                auto [it, inserted] = seen.emplace(key_of(m), m);
                slot_of[m] = it->second;
                any_dup |= !inserted;
            }
        }
    }
    // Also covers objects with fewer than two members, for which slot_of was never sized.
    if (!any_dup)
        return;
    std::size_t out = 0;
    for (std::size_t m = 0; m < members; ++m) {
        // Compacts in place. The write position out never passes m, so no pair is overwritten
        // before it has been read.
        if (slot_of[m] == m) {
            pending_[first + 2 * out] = pending_[first + 2 * m];
            pending_[first + 2 * out + 1] = pending_[first + 2 * m + 1];
            // Later members that map to this one were compacted after it; remember new slot.
            slot_of[m] = out++;
        } else {
            // The double lookup goes from this member to its first occurrence and on to the place
            // that one was moved to. For keys a, a, b, b the last member maps to 2, and slot_of[2]
            // is by then 1, so its value goes into the second pair.
            pending_[first + 2 * slot_of[slot_of[m]] + 1] = pending_[first + 2 * m + 1];
        }
    }
    pending_.resize(first + 2 * out);
}

// Closes the innermost open container. For [1,[2]] the inner end stores 2 at index 0 and leaves
// the inner head pending; the outer end then stores 1 and the inner head at indices 1 and 2.
// Children thus precede their container in nodes_.
void ContentBuilder::end() {
    const std::size_t first = frames_.back();
    frames_.pop_back();
    Node& head = pending_[first - 1];
    // Merging has to happen before the children are counted and moved, as it can shorten the
    // pending range.
    if (head.kind == Kind::Object && merge_)
        close_object(first);
    const std::size_t n = pending_.size() - first;
    Node container = pending_[first - 1];
    container.offset = out_.nodes_.size();
    // An object counts members, not nodes, so its children are addressed as 2 * i for the key and
    // 2 * i + 1 for the value.
    container.count = static_cast<std::uint32_t>(container.kind == Kind::Object ? n / 2 : n);
    out_.nodes_.insert(out_.nodes_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(first),
                       pending_.end());
    pending_.resize(first);
    // After the resize the last pending node is the old head. The completed one replaces it and
    // now waits as a child of the enclosing container.
    pending_.back() = container;
}

// Replays the subtree as builder events instead of copying nodes, since offsets into the other
// content mean nothing here. Duplicate merging applies to the copy if this builder has it on. The
// explicit stack keeps deep nesting off the call stack.
void ContentBuilder::copy(const Content& from, Content::Index node) {
    // Explicit stack: (node, next child) pairs.
    struct Frame {
        Content::Index node;
        std::uint32_t next;
    };
    std::vector<Frame> stack;
    auto emit = [&](Content::Index i) {
        const Node& n = from.node(i);
        switch (n.kind) {
        case Kind::String:
            // The text has to be appended again to this builder's own buffer. The scalars in the
            // default case carry no offset and can be pushed unchanged.
            string(from.string(n));
            return;
        case Kind::Array:
            begin_array();
            stack.push_back({i, 0});
            return;
        case Kind::Object:
            begin_object();
            stack.push_back({i, 0});
            return;
        default:
            push(n);
            return;
        }
    };
    emit(node);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Node& n = from.node(f.node);
        // Keys and values of an object are walked as one flat run of nodes, so a key passes
        // through emit like another string.
        const std::uint32_t total = n.kind == Kind::Object ? n.count * 2 : n.count;
        if (f.next == total) {
            stack.pop_back();
            end();
            continue;
        }
        // The position advances before emit runs, because emit may push onto the stack and leave f
        // dangling.
        const Content::Index child = from.child(n, f.next++);
        emit(child);
    }
}

// Appends the last pending top-level node as the root, or a null node if nothing was pushed.
// Containers must have been ended by now, since an open head has no offset or count yet.
Content ContentBuilder::finish() {
    Content c = std::move(out_);
    c.nodes_.push_back(pending_.empty() ? Node{} : pending_.back());
    c.root_ = static_cast<Content::Index>(c.nodes_.size() - 1);
    pending_.clear();
    frames_.clear();
    // Leaves the builder ready for another value. The assignment brings back the default null
    // node, so it is cleared again as in the constructor.
    out_ = Content{};
    out_.nodes_.clear();
    return c;
}

// ---------------------------------------------------------------------------------------------------
// Conversions with value trees

Tree Content::to_tree() const {
    struct Frame {
        Index node;
        std::uint32_t next;
        Tree* target;
    };
    Tree root;
    std::vector<Frame> stack;
    auto fill = [&](Index i, Tree& t) {
        const Node& n = node(i);
        switch (n.kind) {
        case Kind::Null:
            t = nullptr;
            break;
        case Kind::Bool:
            t = n.b;
            break;
        case Kind::U64:
            t = n.u;
            break;
        case Kind::I64:
            t = n.i;
            break;
        case Kind::F64:
            t = n.f;
            break;
        case Kind::String:
            t = std::string(string(n));
            break;
        case Kind::Array:
            t = Tree::array();
            stack.push_back({i, 0, &t});
            break;
        case Kind::Object:
            t = Tree::object();
            stack.push_back({i, 0, &t});
            break;
        }
    };
    fill(root_, root);
    while (!stack.empty()) {
        Frame f = stack.back();
        const Node& n = node(f.node);
        if (f.next == n.count) {
            stack.pop_back();
            continue;
        }
        // Works on a copy of the frame and advances the stored one first, as fill may push and
        // reallocate the stack.
        stack.back().next++;
        if (n.kind == Kind::Array) {
            // Adds a null placeholder so that fill has an element in its final place to write to
            // and, for a container, to point at.
            f.target->push_back(nullptr);
            fill(child(n, f.next), f.target->back());
        } else {
            // A repeated key replaces the earlier value in place.
            Tree& slot = (*f.target)[std::string(string(node(child(n, 2 * f.next))))];
            // fill assigns the slot afresh, so an array or object left there by an earlier equal
            // key is discarded, not extended.
            fill(child(n, 2 * f.next + 1), slot);
        }
    }
    return root;
}

// Walks the tree with an explicit stack and feeds the builder. Binary and discarded values have no
// counterpart among the node kinds and become null.
Content Content::from_tree(const Tree& tree) {
    ContentBuilder b(true);
    struct Frame {
        const Tree* t;
        Tree::const_iterator it;
    };
    std::vector<Frame> stack;
    auto emit = [&](const Tree& t) {
        switch (t.type()) {
        case Tree::value_t::null:
        case Tree::value_t::discarded:
            b.null();
            break;
        case Tree::value_t::boolean:
            b.boolean(t.get<bool>());
            break;
        case Tree::value_t::number_unsigned:
            b.u64(t.get<std::uint64_t>());
            break;
        case Tree::value_t::number_integer: {
            auto v = t.get<std::int64_t>();
            // Non-negative integers are stored as U64 whatever their signedness in the tree.
            // read_unsigned rejects I64 nodes outright, so a signed 5 kept as I64 could not be
            // read as unsigned.
            if (v >= 0)
                b.u64(static_cast<std::uint64_t>(v));
            else
                b.i64(v);
            break;
        }
        case Tree::value_t::number_float:
            b.f64(t.get<double>());
            break;
        case Tree::value_t::string:
            b.string(t.get_ref<const std::string&>());
            break;
        case Tree::value_t::binary:
            b.null();
            break;
        case Tree::value_t::array:
            b.begin_array();
            stack.push_back({&t, t.begin()});
            break;
        case Tree::value_t::object:
            b.begin_object();
            stack.push_back({&t, t.begin()});
            break;
        }
    };
    emit(tree);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.t->end()) {
            stack.pop_back();
            b.end();
            continue;
        }
        // Takes a copy of the iterator and advances the frame before emit, which may grow the
        // stack and invalidate f.
        auto it = f.it++;
        if (f.t->is_object())
            b.key(it.key());
        emit(*it);
    }
    return b.finish();
}

// ---------------------------------------------------------------------------------------------------
// Reading from buffered content and value trees

std::string ContentSource::found() const {
    const Node& n = node();
    // Describes the current node for the found part of an error message: a U64 node holding 7
    // gives "integer `7`".
    switch (n.kind) {
    case Kind::Null:
        return msg::unexpected_null();
    case Kind::Bool:
        return msg::unexpected_bool(n.b);
    case Kind::U64:
        return msg::unexpected_unsigned(n.u);
    case Kind::I64:
        return msg::unexpected_signed(n.i);
    case Kind::F64:
        return msg::unexpected_float(n.f);
    case Kind::String:
        return msg::unexpected_string(c_->string(n));
    case Kind::Array:
        return msg::unexpected_seq();
    case Kind::Object:
        return msg::unexpected_map();
    }
    return {};
}

Status ContentSource::read_string(std::string& out, std::string_view expecting) {
    const Node& n = node();
    if (n.kind != Kind::String)
        return std::unexpected(msg::invalid_type(found(), expecting));
    out.assign(c_->string(n));
    return {};
}

Status ContentSource::read_bool(bool& out) {
    const Node& n = node();
    if (n.kind != Kind::Bool)
        return std::unexpected(msg::invalid_type(found(), "a boolean"));
    out = n.b;
    return {};
}

// A number outside the range is an invalid value, while another kind of node is an invalid type.
// With max 255, a node holding 300 is reported as an invalid value and a string as an invalid
// type. On failure out is untouched.
Status ContentSource::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view width) {
    const Node& n = node();
    switch (n.kind) {
    case Kind::U64:
        if (n.u > max)
            return std::unexpected(msg::invalid_value(found(), width));
        out = n.u;
        return {};
    case Kind::I64:
        return std::unexpected(msg::invalid_value(found(), width));
    default:
        return std::unexpected(msg::invalid_type(found(), width));
    }
}

Status ContentSource::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                  std::string_view width) {
    const Node& n = node();
    switch (n.kind) {
    case Kind::U64:
        // The cast needs a non-negative max; a negative one would turn into a huge unsigned bound
        // and let the value through.
        if (n.u > static_cast<std::uint64_t>(max))
            return std::unexpected(msg::invalid_value(found(), width));
        out = static_cast<std::int64_t>(n.u);
        return {};
    case Kind::I64:
        if (n.i < min || n.i > max)
            return std::unexpected(msg::invalid_value(found(), width));
        out = n.i;
        return {};
    default:
        return std::unexpected(msg::invalid_type(found(), width));
    }
}

// Integers are accepted and converted. Beyond 2^53 in magnitude the result may be rounded.
Status ContentSource::read_float(double& out, std::string_view expecting) {
    const Node& n = node();
    switch (n.kind) {
    case Kind::U64:
        out = static_cast<double>(n.u);
        return {};
    case Kind::I64:
        out = static_cast<double>(n.i);
        return {};
    case Kind::F64:
        out = n.f;
        return {};
    default:
        return std::unexpected(msg::invalid_type(found(), expecting));
    }
}

// Only answers whether the node is null. Another kind is no error, and the cursor stays on it for
// a following read.
Result<bool> ContentSource::read_null() {
    return node().kind == Kind::Null;
}

Status ContentSource::read_content(ContentBuilder& into) {
    into.copy(*c_, node_);
    return {};
}

namespace {

// Iterates over an array with a single reused cursor. The pointer from next() refers to cur_, so
// the following call redirects it to the next element. The content and node are held by reference
// and must outlive this object.
class ContentSeq final : public SeqAccess {
public:
    ContentSeq(const Content& c, const Node& n, Source::Mode mode) : c_(c), n_(n), cur_(c, 0, mode) {}
    Result<Source*> next() override {
        if (next_ == n_.count)
            return nullptr;
        cur_ = ContentSource(c_, c_.child(n_, next_++), cur_.mode());
        return &cur_;
    }
    std::optional<std::size_t> size_hint() const override { return n_.count - next_; }
    std::uint32_t consumed() const { return next_; }

private:
    const Content& c_;
    const Node& n_;
    std::uint32_t next_ = 0;
    ContentSource cur_;
};

// next_key moves past the whole pair and parks the cursor on the value, so a caller may ignore the
// value without further calls. value() is meaningful only after a key was returned, because the
// cursor starts at node 0 as a placeholder.
class ContentMap final : public MapAccess {
public:
    ContentMap(const Content& c, const Node& n, Source::Mode mode) : c_(c), n_(n), cur_(c, 0, mode) {}
    Result<std::optional<std::string_view>> next_key() override {
        if (next_ == n_.count)
            return std::optional<std::string_view>{};
        const Node& k = c_.node(c_.child(n_, 2 * next_));
        cur_ = ContentSource(c_, c_.child(n_, 2 * next_ + 1), cur_.mode());
        ++next_;
        return std::optional<std::string_view>{c_.string(k)};
    }
    Result<Source*> value() override { return &cur_; }
    std::uint32_t consumed() const { return next_; }

private:
    const Content& c_;
    const Node& n_;
    std::uint32_t next_ = 0;
    ContentSource cur_;
};

std::string in_sequence(std::size_t n) {
    return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}
std::string in_map(std::size_t n) {
    return fmt::format("{} element{} in map", n, n == 1 ? "" : "s");
}

} // namespace

// A null seq or map means that shape is not accepted and ends in a type error. If the body
// succeeds but leaves elements unread, that is an error too: 2 of 3 array elements read gives
// "invalid length 3, expected 2 elements in sequence", or "fewer elements in array" in Mode::Tree.
Status ContentSource::read_container(std::string_view expecting, const SeqBody* seq, const MapBody* map) {
    const Node& n = node();
    if (n.kind == Kind::Array && seq) {
        ContentSeq access(*c_, n, mode_);
        if (auto st = (*seq)(access); !st)
            return st;
        if (access.consumed() != n.count)
            return std::unexpected(msg::invalid_length(n.count, mode_ == Mode::Tree
                                                                    ? std::string("fewer elements in array")
                                                                    : in_sequence(access.consumed())));
        return {};
    }
    if (n.kind == Kind::Object && map) {
        ContentMap access(*c_, n, mode_);
        if (auto st = (*map)(access); !st)
            return st;
        if (access.consumed() != n.count)
            return std::unexpected(msg::invalid_length(n.count, mode_ == Mode::Tree
                                                                    ? std::string("fewer elements in map")
                                                                    : in_map(access.consumed())));
        return {};
    }
    return std::unexpected(msg::invalid_type(found(), expecting));
}

namespace {
// index is written on a match alone; with equal names the first one wins.
Status lookup_variant(std::string_view name, std::span<const std::string_view> names, std::size_t& index) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) {
            index = i;
            return {};
        }
    return std::unexpected(msg::unknown_variant(name, names));
}
} // namespace

Status ContentSource::read_variant_identifier(std::span<const std::string_view> names, std::size_t& index) {
    const Node& n = node();
    if (n.kind == Kind::String)
        return lookup_variant(c_->string(n), names, index);
    // A position in names may stand for the name in buffered content, but not in a value tree,
    // where a number is a type error.
    if (n.kind == Kind::U64 && mode_ == Mode::Content) {
        if (n.u < names.size()) {
            index = static_cast<std::size_t>(n.u);
            return {};
        }
        return std::unexpected(
            msg::invalid_value(found(), fmt::format("variant index 0 <= i < {}", names.size())));
    }
    return std::unexpected(msg::invalid_type(found(), "variant identifier"));
}

namespace {
// Gives access to the payload of an enum variant. value_ is empty when the variant was written as
// a bare string. src_ then points at node 0 as a mere placeholder, so each method checks value_
// before using it.
class ContentVariant final : public VariantAccess {
public:
    ContentVariant(const Content& c, std::optional<Content::Index> value, Source::Mode mode)
        : c_(c), value_(value), src_(c, value.value_or(0), mode) {}
    Status unit() override {
        // A unit variant may carry an explicit null, so {"A": null} reads like "A".
        if (!value_ || c_.node(*value_).kind == Kind::Null)
            return {};
        return std::unexpected(msg::invalid_type(src_.found(), "unit"));
    }
    Result<Source*> newtype() override {
        if (!value_)
            return std::unexpected(msg::invalid_type(msg::unexpected_unit_variant(), "newtype variant"));
        return &src_;
    }
    Status struct_variant(std::string_view, const SeqBody* seq, const MapBody* map) override {
        if (!value_)
            return std::unexpected(msg::invalid_type(msg::unexpected_unit_variant(), "struct variant"));
        // A value tree gives a struct variant only as an object; buffered content also as an array.
        const SeqBody* s = src_.mode() == Source::Mode::Tree ? nullptr : seq;
        return src_.read_container("struct variant", s, map);
    }

private:
    const Content& c_;
    std::optional<Content::Index> value_;
    ContentSource src_;
};
} // namespace

// Accepts a bare string naming the variant, or an object whose single key names it and whose value
// is the payload. An empty object or one with several keys is rejected, as it would not name
// exactly one variant.
Status ContentSource::read_enum(std::span<const std::string_view> names,
                                FnRef<Status(std::size_t, VariantAccess&)> variant) {
    const Node& n = node();
    std::size_t index = 0;
    if (n.kind == Kind::String) {
        if (auto st = lookup_variant(c_->string(n), names, index); !st)
            return st;
        ContentVariant va(*c_, std::nullopt, mode_);
        return variant(index, va);
    }
    if (n.kind == Kind::Object) {
        if (n.count != 1)
            return std::unexpected(msg::invalid_value(msg::unexpected_map(), "map with a single key"));
        const Node& k = c_->node(c_->child(n, 0));
        if (k.kind == Kind::String) {
            if (auto st = lookup_variant(c_->string(k), names, index); !st)
                return st;
        } else {
            // A key that is no string goes through the identifier reader, which in Mode::Content
            // accepts an unsigned index below names.size().
            ContentSource key(*c_, c_->child(n, 0), mode_);
            if (auto st = key.read_variant_identifier(names, index); !st)
                return st;
        }
        ContentVariant va(*c_, c_->child(n, 1), mode_);
        return variant(index, va);
    }
    return std::unexpected(msg::invalid_type(found(), "string or map"));
}

// Goes through a merging builder, so repeated keys collapse to the last value. out is assigned
// only after the whole value has been read.
Status Source::read_tree(Tree& out) {
    ContentBuilder b(true);
    if (auto st = read_content(b); !st)
        return st;
    out = b.finish().to_tree();
    return {};
}

namespace detail {
// The buffered copy lives for the duration of this call, so body must not keep the source or
// string views obtained from it.
Status decode_tree(const Tree& tree, FnRef<Status(Source&)> body) {
    Content c = Content::from_tree(tree);
    ContentSource s(c, c.root(), Source::Mode::Tree);
    return body(s);
}
} // namespace detail

} // namespace api::json

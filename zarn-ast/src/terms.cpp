#include "zarn_ast/terms.hpp"

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "name_hash.hpp"
#include "name_table.hpp"

namespace zarn_ast::terms {

namespace {

// Adds names to the table of name_table.hpp, one at a time, under a lock.
class SymbolTable {
public:
    SymbolTable() {
        detail::current_names.store(new detail::NameArray(64, nullptr), std::memory_order_release);
    }

    const Symbol::Entry* intern(std::string_view text, std::uint64_t key) {
        const detail::NameProbe probe = detail::probe_name(text, key);
        return probe.entry != nullptr ? probe.entry : add(text, key, probe);
    }

    // A name that `probe`, a lookup without the lock, has just missed; another thread may have added
    // it since.
    const Symbol::Entry* add(std::string_view text, std::uint64_t key, const detail::NameProbe& probe) {
        std::lock_guard lock(mutex_);
        detail::NameArray* names = detail::current_names.load(std::memory_order_relaxed);
        // The slot lies in the current array unless a larger one has replaced it.
        const detail::NameSlot* first = names->slots.get();
        const bool unchanged = std::less_equal<>{}(first, probe.free) &&
                               std::less<>{}(probe.free, first + names->size) &&
                               probe.free->entry.load(std::memory_order_relaxed) == nullptr;
        if (!unchanged) {
            if (const auto* e = detail::probe_name(*names, text, key).entry) {
                return e;
            }
        }
        const Symbol::Entry* entry = new_entry(text);
        if ((entries_ + 1) * 2 > names->size) {
            place(*grown(names, names->size * 2), key, entry);
        } else if (unchanged) {
            publish(names->slots[probe.free - first], key, entry);
        } else {
            place(*names, key, entry);
        }
        return entry;
    }

    // Room for `count` names in all, so that adding that many replaces the array at most once.
    void reserve(std::size_t count) {
        // The array only ever grows: one large enough already needs no lock.
        if (count * 2 <= detail::current_names.load(std::memory_order_acquire)->size) {
            return;
        }
        std::lock_guard lock(mutex_);
        detail::NameArray* names = detail::current_names.load(std::memory_order_relaxed);
        if (count * 2 > names->size) {
            grown(names, std::bit_ceil(count * 2));
        }
    }

private:
    // Entries are made in blocks of many, which never move: adding a name seldom allocates.
    static constexpr std::size_t block_entries = 256;

    const Symbol::Entry* new_entry(std::string_view text) {
        if (entries_ % block_entries == 0) {
            blocks_.push_back(std::make_unique<Symbol::Entry[]>(block_entries));
        }
        Symbol::Entry& entry = blocks_.back()[entries_ % block_entries];
        entry.text.assign(text);
        entry.hash = std::hash<std::string_view>{}(text);
        ++entries_;
        return &entry;
    }

    static void place(detail::NameArray& names, std::uint64_t key, const Symbol::Entry* entry) {
        const std::size_t mask = names.size - 1;
        std::size_t i = key & mask;
        while (names.slots[i].entry.load(std::memory_order_relaxed) != nullptr) {
            i = (i + 1) & mask;
        }
        publish(names.slots[i], key, entry);
    }
    // The key goes in first: a lookup that sees the entry reads the key after it.
    static void publish(detail::NameSlot& slot, std::uint64_t key, const Symbol::Entry* entry) {
        slot.key.store(key, std::memory_order_relaxed);
        slot.entry.store(entry, std::memory_order_release);
    }

    // An array of `size` slots, a power of two larger than that of `names`, with every entry of
    // `names`, published in its place.
    static detail::NameArray* grown(detail::NameArray* names, std::size_t size) {
        auto* larger = new detail::NameArray(size, names);
        for (std::size_t i = 0; i < names->size; ++i) {
            const detail::NameSlot& slot = names->slots[i];
            if (const Symbol::Entry* entry = slot.entry.load(std::memory_order_relaxed)) {
                place(*larger, slot.key.load(std::memory_order_relaxed), entry);
            }
        }
        detail::current_names.store(larger, std::memory_order_release);
        return larger;
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Symbol::Entry[]>> blocks_;
    std::size_t entries_ = 0;
};

SymbolTable& table() {
    // Deliberately never destroyed: symbols may be used during static destruction.
    static auto* t = new SymbolTable();
    return *t;
}

const Symbol::Entry* empty_entry() {
    static const Symbol::Entry* e = table().intern("", zarn_ast::detail::name_hash(""));
    return e;
}

} // namespace

namespace detail {
const Symbol::Entry* add_missing_name(std::string_view text, std::uint64_t key, const NameProbe& probe) {
    return text.empty() ? empty_entry() : table().add(text, key, probe);
}
void reserve_names(std::size_t count) {
    table().reserve(count);
}
} // namespace detail

Symbol::Symbol() : entry_(empty_entry()) {}
Symbol::Symbol(std::string_view text) : Symbol(text, zarn_ast::detail::name_hash(text)) {}
Symbol::Symbol(std::string_view text, std::uint64_t key)
    : entry_(text.empty() ? empty_entry() : table().intern(text, key)) {}

Symbol Symbol::actor() {
    static const Symbol s("Actor");
    return s;
}

Symbol Symbol::resource() {
    static const Symbol s("Resource");
    return s;
}

std::strong_ordering operator<=>(Symbol a, Symbol b) noexcept {
    if (a.entry_ == b.entry_) {
        return std::strong_ordering::equal;
    }
    return a.text() <=> b.text();
}

std::strong_ordering operator<=>(const LiteralValue& a, const LiteralValue& b) {
    if (auto c = a.tag <=> b.tag; c != 0) {
        return c;
    }
    return a.id <=> b.id;
}

std::strong_ordering operator<=>(const ConcreteValue& a, const ConcreteValue& b) {
    return a.value <=> b.value;
}

std::expected<ConcreteValue, Value> ConcreteValue::try_from(Value v) {
    switch (v.kind()) {
    case Value::Kind::Number:
        return ConcreteValue::number(std::get<Numeric>(v.value).value);
    case Value::Kind::String:
        return ConcreteValue::string(std::move(std::get<std::string>(v.value)));
    case Value::Kind::Boolean:
        return ConcreteValue::boolean(std::get<bool>(v.value));
    case Value::Kind::Literal:
        return ConcreteValue::literal(std::move(std::get<LiteralValue>(v.value)));
    case Value::Kind::CurrentUnixTime:
    case Value::Kind::Variable:
        break;
    }
    return std::unexpected(std::move(v));
}

Value Value::from(const ConcreteValue& v) {
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return Value::boolean(*v.as_boolean());
    case ConcreteValue::Kind::Literal:
        return Value::literal(*v.as_literal());
    case ConcreteValue::Kind::Number:
        return Value::number(*v.as_number());
    case ConcreteValue::Kind::String:
        return Value::string(*v.as_string());
    }
    return Value{};
}

int precedence(Expression::Kind kind) {
    switch (kind) {
    case Expression::Kind::Or:
        return 1;
    case Expression::Kind::And:
        return 2;
    case Expression::Kind::Not:
        return 3;
    case Expression::Kind::Unify:
    case Expression::Kind::Comparison:
        return 4;
    case Expression::Kind::In:
    case Expression::Kind::Matches:
    case Expression::Kind::MatchesBang:
        return 8;
    case Expression::Kind::Call:
    case Expression::Kind::Boolean:
        return 10;
    }
    return 10;
}

namespace {

// The operands of `or`, `and` and `not`, the only kinds that nest expressions.
template <class E, class F> void for_each_operand(E& e, F&& f) {
    if (auto* o = std::get_if<Expression::Or>(&e.value)) {
        f(o->left);
        f(o->right);
    } else if (auto* a = std::get_if<Expression::And>(&e.value)) {
        f(a->left);
        f(a->right);
    } else if (auto* n = std::get_if<Expression::Not>(&e.value)) {
        f(n->operand);
    }
}

// Whether an operand would, on release, take apart a chain of operands of its own: it nests
// further, was made on its own, and this is its last owner. The nodes of a parse go with their
// parse's memory, all at once.
bool must_unwind(const Ast<Expression>& operand) {
    if (!operand.node.unique()) {
        return false;
    }
    const Expression::Kind k = operand.node->kind();
    return k == Expression::Kind::Or || k == Expression::Kind::And || k == Expression::Kind::Not;
}

// A stack of operands waiting to be released; short ones, the common case, stay in place.
class PendingOperands {
public:
    bool empty() const { return size_ == 0 && spill_.empty(); }
    void push(NodeRef<Expression> node) {
        if (size_ < near_.size()) {
            near_[size_++] = std::move(node);
        } else {
            spill_.push_back(std::move(node));
        }
    }
    NodeRef<Expression> pop() {
        if (!spill_.empty()) {
            auto node = std::move(spill_.back());
            spill_.pop_back();
            return node;
        }
        return std::move(near_[--size_]);
    }

private:
    std::array<NodeRef<Expression>, 8> near_;
    std::size_t size_ = 0;
    std::vector<NodeRef<Expression>> spill_;
};

// How many releases of nesting expressions are running on this thread, one inside another.
thread_local unsigned release_depth = 0;
// Up to this depth operands are released by plain recursion, which is cheaper than the stack
// below and takes a bounded piece of the thread's stack.
constexpr unsigned max_release_depth = 128;

} // namespace

Expression::~Expression() {
    const Kind k = kind();
    if (k != Kind::Or && k != Kind::And && k != Kind::Not) {
        return;
    }
    if (release_depth < max_release_depth) {
        ++release_depth;
        for_each_operand(*this, [](Ast<Expression>& child) { child.node.reset(); });
        --release_depth;
        return;
    }
    // Deeper down, operands that nest further and are owned by this node alone are moved onto a
    // local stack and released one at a time, after their own such operands have been moved out,
    // so that a deep chain never recurses. Other operands are released as usual, one level down.
    bool unwind = false;
    for_each_operand(*this,
                     [&unwind](const Ast<Expression>& child) { unwind = unwind || must_unwind(child); });
    if (!unwind) {
        return;
    }
    PendingOperands pending;
    auto take = [&pending](Expression& e) {
        for_each_operand(e, [&pending](Ast<Expression>& child) {
            if (must_unwind(child)) {
                pending.push(std::move(child.node));
            }
        });
    };
    take(*this);
    while (!pending.empty()) {
        NodeRef<Expression> current = pending.pop();
        if (current.unique()) {
            // The sole owner may take the operands apart; nodes are made non-const by `Ast`.
            take(const_cast<Expression&>(*current));
        }
    }
}

bool operator==(const Expression& a, const Expression& b) {
    std::vector<std::pair<const Expression*, const Expression*>> pending{{&a, &b}};
    auto push = [&pending](const Ast<Expression>& x, const Ast<Expression>& y) {
        if (x.node != y.node) {
            pending.emplace_back(x.node.get(), y.node.get());
        }
    };
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x == y) {
            continue;
        }
        if (!x || !y || x->value.index() != y->value.index()) {
            return false;
        }
        bool equal = std::visit(
            [&](const auto& l) -> bool {
                using K = std::decay_t<decltype(l)>;
                const auto& r = std::get<K>(y->value);
                if constexpr (std::is_same_v<K, Expression::In>) {
                    return l.item == r.item && l.list == r.list;
                } else if constexpr (std::is_same_v<K, Expression::Unify>) {
                    return l.left == r.left && l.right == r.right;
                } else if constexpr (std::is_same_v<K, Expression::Comparison>) {
                    return l.left == r.left && l.op == r.op && l.right == r.right;
                } else if constexpr (std::is_same_v<K, Expression::Or> ||
                                     std::is_same_v<K, Expression::And>) {
                    push(l.left, r.left);
                    push(l.right, r.right);
                    return true;
                } else if constexpr (std::is_same_v<K, Expression::Not>) {
                    push(l.operand, r.operand);
                    return true;
                } else if constexpr (std::is_same_v<K, Call>) {
                    return l == r;
                } else if constexpr (std::is_same_v<K, Expression::Boolean>) {
                    return l.value == r.value;
                } else {
                    return l.left == r.left && l.right == r.right;
                }
            },
            x->value);
        if (!equal) {
            return false;
        }
    }
    return true;
}

} // namespace zarn_ast::terms

namespace ta = zarn_ast::terms;

std::size_t std::hash<ta::LiteralValue>::operator()(const ta::LiteralValue& l) const noexcept {
    return ta::hash_combine(l.tag.hash(), std::hash<std::string>{}(l.id));
}

std::size_t std::hash<ta::Value>::operator()(const ta::Value& v) const noexcept {
    return ta::hash_combine(
        v.value.index(),
        std::visit([](const auto& x) -> std::size_t { return std::hash<std::decay_t<decltype(x)>>{}(x); },
                   v.value));
}

std::size_t std::hash<ta::ConcreteValue>::operator()(const ta::ConcreteValue& v) const noexcept {
    return ta::hash_combine(
        v.value.index(),
        std::visit([](const auto& x) -> std::size_t { return std::hash<std::decay_t<decltype(x)>>{}(x); },
                   v.value));
}

std::size_t std::hash<ta::Call>::operator()(const ta::Call& c) const noexcept {
    std::size_t h = c.name.hash();
    for (const auto& arg : c.args) {
        h = ta::hash_combine(h, std::hash<ta::Value>{}(*arg));
    }
    return h;
}

std::size_t std::hash<ta::Expression>::operator()(const ta::Expression& e) const noexcept {
    using ta::Expression;
    std::size_t h = 0;
    std::vector<const Expression*> pending{&e};
    while (!pending.empty()) {
        const Expression* x = pending.back();
        pending.pop_back();
        h = ta::hash_combine(h, x->value.index());
        std::visit(
            [&](const auto& node) {
                using K = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<K, Expression::In>) {
                    h = ta::hash_combine(h, std::hash<ta::Value>{}(*node.item));
                    for (const auto& item : *node.list) {
                        h = ta::hash_combine(h, std::hash<ta::ConcreteValue>{}(*item));
                    }
                } else if constexpr (std::is_same_v<K, Expression::Unify>) {
                    h = ta::hash_combine(h, std::hash<ta::Value>{}(*node.left));
                    h = ta::hash_combine(h, std::hash<ta::Value>{}(*node.right));
                } else if constexpr (std::is_same_v<K, Expression::Comparison>) {
                    h = ta::hash_combine(h, std::hash<ta::Value>{}(*node.left));
                    h = ta::hash_combine(h, static_cast<std::size_t>(*node.op));
                    h = ta::hash_combine(h, std::hash<ta::Value>{}(*node.right));
                } else if constexpr (std::is_same_v<K, Expression::Or> ||
                                     std::is_same_v<K, Expression::And>) {
                    pending.push_back(node.right.node.get());
                    pending.push_back(node.left.node.get());
                } else if constexpr (std::is_same_v<K, Expression::Not>) {
                    pending.push_back(node.operand.node.get());
                } else if constexpr (std::is_same_v<K, ta::Call>) {
                    h = ta::hash_combine(h, std::hash<ta::Call>{}(node));
                } else if constexpr (std::is_same_v<K, Expression::Boolean>) {
                    h = ta::hash_combine(h, node.value ? 1 : 0);
                } else {
                    h = ta::hash_combine(h, node.left->hash());
                    h = ta::hash_combine(h, node.right->hash());
                }
            },
            x->value);
    }
    return h;
}

// The recorded uses of each predicate, with an index that finds the uses matching a list of argument
// types.

#include <algorithm>

#include "zarn_ast/formatting.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

namespace {

using zarn_ast::formatting::to_zarn;

} // namespace

namespace {

// Mixes in the parent node, so that the same type below different nodes starts probing from
// different slots.
std::size_t edge_hash(std::uint32_t node, std::size_t type_hash) {
    return zarn_ast::terms::hash_combine(type_hash, node);
}

} // namespace

// Returns 0 for "no such child", which is free to mean that because node 0 is the root and is
// nobody's child. Node ids index `edge_types_` and `terminal_`, so both need an entry for the root
// before the first `add`.
std::uint32_t IndexedUseTypes::child(std::uint32_t node, const Type& type, std::size_t type_hash) const {
    if (slots_.empty()) {
        return 0;
    }
    const std::size_t hash = edge_hash(node, type_hash);
    // Masking replaces a modulo and needs a power of two, which holds because the table starts at
    // 16 slots and doubles.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.child == 0) {
            return 0;
        }
        // The stored hash is compared first as the cheap test; parent and type then rule out two
        // edges with equal hashes.
        if (slot.hash == hash && slot.parent == node && edge_types_[slot.child] == type) {
            return slot.child;
        }
    }
}

// Walks the trie along `types` and makes the nodes that are lacking, so lists with a common prefix
// share its nodes. Adding (A, B) and then (A, C) makes three nodes, not four.
void IndexedUseTypes::add(const std::vector<Type>& types) {
    std::uint32_t node = 0;
    for (const Type& t : types) {
        const std::size_t type_hash = TypeHash{}(t);
        if (const std::uint32_t next = child(node, t, type_hash); next != 0) {
            node = next;
            continue;
        }
        const auto next = static_cast<std::uint32_t>(edge_types_.size());
        edge_types_.push_back(t);
        terminal_.push_back(false);
        // At most half full, so probes stay short and always end at an empty slot.
        if (edge_types_.size() * 2 > slots_.size()) {
            std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
            old.swap(slots_);
            const std::size_t mask = slots_.size() - 1;
            // Slots carry their full hash, so growing does not hash any type again. The edges are
            // distinct, so the first empty slot will do.
            for (const Slot& slot : old) {
                if (slot.child != 0) {
                    std::size_t i = slot.hash & mask;
                    while (slots_[i].child != 0) {
                        i = (i + 1) & mask;
                    }
                    slots_[i] = slot;
                }
            }
        }
        const std::size_t hash = edge_hash(node, type_hash);
        // Computed after the growth above, since a new table size changes where the edge belongs.
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].child != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = Slot{hash, node, next};
        node = next;
    }
    // Marks where a recorded list ends, so that after adding (A, B) alone the shorter (A) does not
    // match. An empty list marks the root itself.
    terminal_[node] = true;
}

// True when some recorded list of the same length has, at each position, the argument's type or a
// more general one. The walk is depth-first and stops at the first such list.
bool IndexedUseTypes::matches(const std::vector<Type>& types,
                              const std::unordered_map<std::string, std::vector<Type>>& supertypes) const {
    // Distinct candidates lead to distinct children, so every node is reached by one path at most and
    // the walk costs no more than the part of the trie it explores.
    std::vector<std::pair<std::uint32_t, std::size_t>> todo{{0, 0}};
    std::vector<Type> candidates;
    const Type any = Type::any();
    const Type string_class = Type::cls("String");
    while (!todo.empty()) {
        const auto [node, pos] = todo.back();
        todo.pop_back();
        if (pos == types.size()) {
            if (terminal_[node]) {
                return true;
            }
            continue;
        }
        candidates.clear();
        const Type& t = types[pos];
        // An argument of unknown type is matched only by a recorded Any, not by a recorded class.
        if (t.is_any()) {
            candidates.push_back(any);
        } else if (const auto* c = t.as_class()) {
            candidates.push_back(any);
            candidates.push_back(t);
            if (auto it = supertypes.find(c->name); it != supertypes.end()) {
                for (const Type& super : it->second) {
                    // A class's supertype list may name the class itself, as the lists from
                    // `build_use_types` do, and a repeated candidate would walk the same subtree
                    // twice.
                    if (std::find(candidates.begin(), candidates.end(), super) == candidates.end()) {
                        candidates.push_back(super);
                    }
                }
            }
        } else {
            // For the literal "read" the candidates are "read", then String, then Any.
            candidates.push_back(t);
            candidates.push_back(string_class);
            candidates.push_back(any);
        }
        // Pushed in reverse so that the first candidate is popped first; the order affects the
        // time taken, not the answer.
        for (auto c = candidates.rbegin(); c != candidates.rend(); ++c) {
            if (const std::uint32_t next = child(node, *c, TypeHash{}(*c)); next != 0) {
                todo.emplace_back(next, pos + 1);
            }
        }
    }
    return false;
}

std::string UseText::operator*() const {
    if (const auto* text = std::get_if<std::string>(&text_)) {
        return *text;
    }
    // The text of a call is printed only when asked for. The stored expression must be a call,
    // since `as_call` is dereferenced unchecked.
    return to_zarn(*std::get<NodeRef<Expression>>(text_)->as_call());
}

void UseTypes::add(const std::string& name, UseText text, std::vector<Type> types) {
    // Comes before the change because a trie already built would not contain the new use.
    drop_index();
    uses[name].push_back(UseType{std::move(text), std::move(types)});
}

void UseTypes::drop_index() {
    // An index another copy holds, or one already asked for, is left to its holders.
    if (index_.use_count() > 1 || index_->used.load(std::memory_order_acquire)) {
        // If this object was the sole holder, the old tries are freed here, so a pointer obtained
        // earlier from `index_of` must not be used afterwards.
        index_ = std::make_shared<Index>();
    }
}

// Gives null for a predicate without uses. The trie is built on the first request for a name, and
// later requests need only the shared lock.
const IndexedUseTypes* UseTypes::index_of(const std::string& name) const {
    Index& index = *index_;
    index.used.store(true, std::memory_order_release);
    {
        std::shared_lock read(index.lock);
        if (auto it = index.by_name.find(name); it != index.by_name.end()) {
            return it->second.get();
        }
    }
    auto list = uses.find(name);
    if (list == uses.end()) {
        return nullptr;
    }
    std::unique_lock write(index.lock);
    // Another thread may have built the trie between the two locks; `made` is then false and its
    // trie is returned.
    auto [it, made] = index.by_name.try_emplace(name);
    if (made) {
        auto trie = std::make_unique<IndexedUseTypes>();
        for (const UseType& use : list->second) {
            trie->add(use.types);
        }
        it->second = std::move(trie);
    }
    return it->second.get();
}

// Finds the use recorded at exactly the same place in the source. A call without a span has no
// place to compare, so it finds nothing.
std::optional<UseType> UseTypes::for_call(std::string_view name, const SourceInfo& source_info) const {
    const auto* span = source_info.span();
    if (span == nullptr) {
        return std::nullopt;
    }
    auto it = uses.find(std::string(name));
    if (it == uses.end()) {
        return std::nullopt;
    }
    for (const UseType& use : it->second) {
        const auto* s = use.text.source_info.span();
        if (s == nullptr || s->left != span->left || s->right != span->right) {
            continue;
        }
        // The same source object settles it at once; otherwise two separate sources count as one
        // when their contents are equal.
        if (s->source == span->source || (s->source && span->source && *s->source == *span->source)) {
            return use;
        }
    }
    return std::nullopt;
}

} // namespace zarn_core::kb

/*
 * Holds the policy's rules, resource blocks and recorded predicate uses, and decides whether a
 * fact's argument types fit how the policy uses its predicate. Data passes through in order:
 * rewrite_shorthand_rules merges inherited declarations and ancestors into the blocks and adds the
 * rules they produce, then build_use_types walks the rule bodies and block declarations to fill
 * use_types, which check_type reads. That order matters, because build_use_types takes supertypes
 * from the resolved ancestors and walks the rules present at that moment. Subtyping follows the
 * `extends` links between blocks, and it drives both fact checks and the narrowing of variable
 * types inside rule bodies. A trie per predicate, built on first request and shared between copies
 * of the use types, gives the quick yes; a linear pass settles the remaining cases and words the
 * errors.
 */
#include "zarn_core/kb.hpp"
#include "builders.hpp"
#include "kb_types.hpp"
#include "qe/compile_cache.hpp"
#include "qe/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_core/text.hpp"

namespace zarn_core::kb {

constexpr std::string_view kTarget = "zarn_core::kb";
namespace {

using builders::overloaded;
using builders::place;
using builders::text_at;
using error::ValidationError;
using resource_block::BlockDeclaration;
using zarn_ast::formatting::to_zarn;

// Logs before aborting so that the reason reaches the log; callers rely on it not returning and
// have no fallback after the call.
[[noreturn]] void invariant_broken(const std::string& msg) {
    log::error(kTarget, "{}", msg);
    std::abort();
}

// Built-in blocks have no place in a policy's text, so their names carry a temporary source
// instead of a span.
Ast<Symbol> builtin_name(std::string_view name) {
    return Ast<Symbol>(SourceInfo::temporary_variable(), Symbol(name));
}

std::vector<Ast<std::string>> names_as_text(const std::vector<Ast<Symbol>>& names) {
    std::vector<Ast<std::string>> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        out.push_back(text_at(n.source_info, n->text()));
    }
    return out;
}

std::string join_types(const std::vector<Type>& types) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += types[i].to_string();
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Rules

void Rules::insert_def(RulePtr rule) {
    // A rule's id is its position in definitions, so entries must not be removed or reordered
    // while ids from by_name or elsewhere are in use.
    const RuleId id = definitions.size();
    // The name is read before the pointer is moved away on the next line.
    by_name[rule->name].push_back(id);
    definitions.push_back(std::move(rule));
}

void Rules::insert_defs(std::vector<RulePtr> rules) {
    // Remembers the id list of each distinct name in the batch, so by_name is looked up once per
    // name instead of once per rule. The saved pointers depend on by_name keeping its values in
    // place while further names are added.
    std::vector<std::pair<Symbol, std::vector<RuleId>*>> ids_of;
    definitions.reserve(definitions.size() + rules.size());
    for (auto& rule : rules) {
        // A linear search is enough while a batch has few distinct names; its cost grows with that
        // number for every rule inserted.
        auto known =
            std::find_if(ids_of.begin(), ids_of.end(), [&](const auto& e) { return e.first == rule->name; });
        if (known == ids_of.end()) {
            known = ids_of.emplace(ids_of.end(), rule->name, &by_name[rule->name]);
        }
        // The id is taken just before the push, so it equals the index the rule is about to get.
        // With 5 definitions present, a batch of two rules gets ids 5 and 6.
        known->second->push_back(definitions.size());
        definitions.push_back(std::move(rule));
    }
}

const Rule& Rules::get(RuleId id) const {
    // Ids are expected to come from by_name, so one at or past the end means the two containers
    // disagree, and the process stops instead of reading out of range.
    if (id >= definitions.size()) {
        invariant_broken(fmt::format("Invariant: Rule definition for {} is missing.", id));
    }
    return *definitions[id];
}

// A cheap filter before real matching: it compares constants position by position and lets a
// variable on either side fit whatever faces it. `allow(x, "read")` fits a rule headed
// `allow(actor, "read")` but not one headed `allow(actor, "write")`. Parameter specializers and
// repeated variables are not looked at, so a fit does not mean that the rule will match.
bool call_args_fit_rule_params(const Call& call, const Rule& rule) {
    if (call.args.size() != rule.params.size()) {
        return false;
    }
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        const Ast<Value>& p = rule.params[i].term;
        const Ast<Value>& a = call.args[i];
        // The call's own argument first: a variable there spares reading the definition's parameter.
        if (a->is_variable() || p.node == a.node || p->is_variable()) {
            continue;
        }
        // Reached when both sides are constants held in different nodes, so their values have to
        // be compared.
        if (!(*p == *a)) {
            return false;
        }
    }
    return true;
}

// Adds to the caller's set without clearing it, so results of several calls can be gathered; the
// set also drops ids offered twice.
void add_fitting_rule_ids(const Call& call, const std::vector<RuleId>& ids, const Rules& rules,
                          std::set<RuleId>& set) {
    for (RuleId id : ids) {
        if (call_args_fit_rule_params(call, rules.get(id))) {
            set.insert(id);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Types

Type Type::from_param(const Parameter& param) {
    // The specializer wins over the term. Without one, a string literal gives its exact value as
    // the type, and other terms, such as an integer literal or a plain variable, give the any
    // type.
    if (param.specializer) {
        return cls((*param.specializer)->text());
    }
    if (const auto* s = param.term->as_string()) {
        return string_value(*s);
    }
    return any();
}

std::string Type::to_string() const {
    return std::visit(overloaded{
                          [](const Any&) { return std::string("_"); },
                          [](const Class& c) { return c.name; },
                          [](const StringValue& s) { return fmt::format("\"{}\"", s.value); },
                      },
                      value);
}

// Multiplying by 3 and adding 1 or 2 keeps a class and a string literal with the same text apart:
// class `a` and literal "a" get hashes that differ by one. Values of the any type are all equal,
// so one constant serves them.
std::size_t TypeHash::operator()(const Type& t) const noexcept {
    return std::visit(
        overloaded{
            [](const Type::Any&) -> std::size_t { return 0x9e3779b9U; },
            [](const Type::Class& c) { return std::hash<std::string>{}(c.name) * 3 + 1; },
            [](const Type::StringValue& s) { return std::hash<std::string>{}(s.value) * 3 + 2; },
        },
        t.value);
}

// `this` is the type the policy expects and `actual` the type found; an empty result means they
// fit, otherwise the text says why not. It is looser than is_subtype_of, since an expected string
// literal also accepts the any type and the class String, whose value is not known here.
std::optional<std::string> Type::check(const KnowledgeBase& kb, std::size_t position,
                                       const Type& actual) const {
    if (is_any()) {
        return std::nullopt;
    }
    if (const auto* c = as_class()) {
        // An actual type of any is not a subtype of a class, so it is reported here as `_`.
        if (kb.is_subtype_of(actual, *this)) {
            return std::nullopt;
        }
        return fmt::format("Expected parameter {} to be of type {}, but it was {}", position, c->name,
                           actual.to_string());
    }
    // Any and class have been handled above, so the string value is present and the pointer can be
    // dereferenced.
    const auto& s = *as_string_value();
    return std::visit(overloaded{
                          [](const Any&) -> std::optional<std::string> { return std::nullopt; },
                          [&](const Class& x) -> std::optional<std::string> {
                              if (x.name == "String") {
                                  return std::nullopt;
                              }
                              return fmt::format("Expected parameter {} to be a String, but it was {}",
                                                 position, x.name);
                          },
                          [&](const StringValue& t) -> std::optional<std::string> {
                              if (t.value == s.value) {
                                  return std::nullopt;
                              }
                              return fmt::format("Expected parameter {} to be \"{}\", but it was \"{}\"",
                                                 position, s.value, t.value);
                          },
                      },
                      actual.value);
}

// The any type is above everything, a string literal is above itself alone, and classes follow
// `extends`. The order of the tests matters, since each later step relies on the kinds ruled out
// before it.
bool is_subtype_of(const ResourceBlocks& blocks, const Type& sub, const Type& sup) {
    if (sup.is_any()) {
        return true;
    }
    if (const auto* s = sup.as_string_value()) {
        const auto* t = sub.as_string_value();
        return t != nullptr && t->value == s->value;
    }
    // `sup` is neither any nor a string literal at this point, which leaves a class.
    const std::string& target = sup.as_class()->name;
    if (const auto* t = sub.as_string_value()) {
        (void)t;
        // A string literal belongs to String and to no other class, so no block needs to be looked
        // up.
        return target == "String";
    }
    const auto* c = sub.as_class();
    // What remains is the any type, which is not below a class. narrow_type depends on this: an
    // untyped variable then takes the class it is narrowed to instead of keeping any.
    if (c == nullptr) {
        return false;
    }
    if (c->name == target) {
        return true;
    }
    // Follows `extends` transitively; a name met again adds nothing, so cycles end the walk. Chains are
    // short, so the names met are kept in a list (a set once it grows) in buffers kept per thread.
    thread_local std::vector<std::string_view> todo;
    thread_local std::vector<std::string_view> met;
    // Empty until more than 32 names have been met; from then on it replaces `met`, and its being
    // non-empty is the sign of the switch. The 33rd new name triggers the copy.
    std::unordered_set<std::string_view> many;
    // Both buffers are reset before use because they may still hold views from an earlier call,
    // whose blocks may be gone. Sharing them per thread works as long as nothing called during the
    // walk re-enters this function.
    todo.assign(1, c->name);
    met.clear();
    auto first_visit = [&](std::string_view name) {
        if (!many.empty()) {
            return many.insert(name).second;
        }
        if (std::find(met.begin(), met.end(), name) != met.end()) {
            return false;
        }
        met.push_back(name);
        if (met.size() > 32) {
            many.insert(met.begin(), met.end());
        }
        return true;
    };
    while (!todo.empty()) {
        const std::string_view name = todo.back();
        todo.pop_back();
        // Tested before the block is looked up, so a supertype that is named in `extends` but has
        // no block of its own still matches.
        if (name == target) {
            return true;
        }
        if (!first_visit(name)) {
            continue;
        }
        auto it = blocks.find(name);
        // A name without a block, such as Integer, has no supertypes to follow and simply ends
        // this branch.
        if (it == blocks.end()) {
            continue;
        }
        // Reverse so the first supertype is explored first.
        const auto& ext = it->second.extends;
        for (auto e = ext.end(); e != ext.begin();) {
            --e;
            todo.push_back((*e)->view());
        }
    }
    return false;
}

bool KnowledgeBase::is_subtype_of(const Type& sub, const Type& sup) const {
    return kb::is_subtype_of(resource_blocks, sub, sup);
}

// Turns the `extends` links round: for each supertype, the blocks that name it directly. If User
// extends Actor, the entry for Actor lists User.
ExtendedBy extended_by_index(const ResourceBlocks& blocks) {
    ExtendedBy extended_by;
    for (const auto& [block_name, block] : blocks) {
        for (const auto& e : block.extends) {
            extended_by[e->view()].push_back(block_name);
        }
    }
    return extended_by;
}

// Builds the reversed index anew on each call; a caller with several names to resolve should build
// it once and use the other overload.
std::set<std::string> types_of(const ResourceBlocks& blocks, std::string_view name) {
    return types_of(extended_by_index(blocks), name);
}

// Walks downwards from `name` to everything that extends it, directly or through other blocks, and
// includes `name` itself. A name nobody extends therefore gives just that name, even when it has
// no block.
std::set<std::string> types_of(const ExtendedBy& extended_by, std::string_view name) {
    std::set<std::string> out;
    std::unordered_set<std::string_view> visited;
    std::vector<std::string_view> todo{name};
    while (!todo.empty()) {
        const std::string_view n = todo.back();
        todo.pop_back();
        // Blocks may reach the same name by several routes or in a circle, so a repeated name is
        // dropped here, which also guarantees that the loop ends.
        if (!visited.insert(n).second) {
            continue;
        }
        // A name filtered here is left out of the result but still followed below, so its subtypes
        // are found: with User extending Actor, asking for Actor gives User.
        if (n != "Actor" && n != "Resource" && n != "Global") {
            out.emplace(n);
        }
        if (auto it = extended_by.find(n); it != extended_by.end()) {
            todo.insert(todo.end(), it->second.begin(), it->second.end());
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Use types

namespace {

// Mixes the parent node into the hash so that the same type below different nodes tends to land in
// different slots. The type hash comes in ready-made, so one step of the walk computes it once.
std::size_t edge_hash(std::uint32_t node, std::size_t type_hash) {
    return zarn_ast::terms::hash_combine(type_hash, node);
}

} // namespace

// Finds the node reached from `node` over an edge labelled `type`, or 0 when there is none. Node 0
// is the root and no edge leads to it, so 0 is free to mark both an empty slot and a miss.
std::uint32_t IndexedUseTypes::child(std::uint32_t node, const Type& type, std::size_t type_hash) const {
    if (slots_.empty()) {
        return 0;
    }
    const std::size_t hash = edge_hash(node, type_hash);
    // Masking replaces a division and requires the number of slots to be a power of two; add keeps
    // it so by starting at 16 and doubling.
    const std::size_t mask = slots_.size() - 1;
    // The loop has no bound of its own and ends because the table always has an empty slot. An
    // empty slot proves absence only while entries are never removed.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.child == 0) {
            return 0;
        }
        // The stored hash is compared first to skip most other entries cheaply; parent and type
        // still have to be checked because different edges can share a hash.
        if (slot.hash == hash && slot.parent == node && edge_types_[slot.child] == type) {
            return slot.child;
        }
    }
}

// Stores one argument list as a path from the root, sharing common beginnings. After {Actor,
// "read"} and {Actor, "write"}, both start with the same edge for Actor and then split in two.
// Adding a list again creates no nodes and marks the same end.
void IndexedUseTypes::add(const std::vector<Type>& types) {
    std::uint32_t node = 0;
    for (const Type& t : types) {
        const std::size_t type_hash = TypeHash{}(t);
        if (const std::uint32_t next = child(node, t, type_hash); next != 0) {
            node = next;
            continue;
        }
        // The new node's id is its index in both edge_types_ and terminal_, so the two must grow
        // together. They must already hold an entry for the root, otherwise the first child would
        // get id 0 and count as missing.
        const auto next = static_cast<std::uint32_t>(edge_types_.size());
        edge_types_.push_back(t);
        terminal_.push_back(false);
        // At most half full, so probes stay short and always end at an empty slot.
        if (edge_types_.size() * 2 > slots_.size()) {
            // Growth moves the filled slots into a table twice the size, using their stored
            // hashes. With 16 slots, the push that brings edge_types_ to 9 entries, root included,
            // gives 18 > 16 and doubles the table to 32.
            std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
            old.swap(slots_);
            const std::size_t mask = slots_.size() - 1;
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
        // The position is worked out after any growth, because growth changes the mask and moves
        // entries; the place where the lookup above stopped may no longer be right.
        const std::size_t hash = edge_hash(node, type_hash);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].child != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = Slot{hash, node, next};
        node = next;
    }
    // Marks where a list ends, so that a list which is the beginning of a longer one can be told
    // from it. For an empty list this marks the root itself.
    terminal_[node] = true;
}

// Tells whether some stored list accepts `types`. At each position it looks up the exact labels
// that could accept the argument: the type itself, its listed supertypes, String for a literal,
// and any. A false result is not final for check_type, since Type::check also accepts pairs not
// tried here, such as the class String against a stored literal.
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
            // All arguments are used up, but the node may lie in the middle of a longer list; it
            // counts only if some list ends here.
            if (terminal_[node]) {
                return true;
            }
            continue;
        }
        candidates.clear();
        const Type& t = types[pos];
        if (t.is_any()) {
            // An argument of unknown type follows just the edges labelled any; it is not matched
            // against classes or literals.
            candidates.push_back(any);
        } else if (const auto* c = t.as_class()) {
            candidates.push_back(any);
            candidates.push_back(t);
            if (auto it = supertypes.find(c->name); it != supertypes.end()) {
                for (const Type& super : it->second) {
                    // The supertypes may contain the class itself, as build_use_types lists it
                    // first. Dropping repeats keeps each child from being queued twice, which the
                    // bound on the walk depends on.
                    if (std::find(candidates.begin(), candidates.end(), super) == candidates.end()) {
                        candidates.push_back(super);
                    }
                }
            }
        } else {
            candidates.push_back(t);
            candidates.push_back(string_class);
            candidates.push_back(any);
        }
        // Pushed in reverse because the stack hands back the last entry first; candidates are thus
        // explored in the order they were listed.
        for (auto c = candidates.rbegin(); c != candidates.rend(); ++c) {
            if (const std::uint32_t next = child(node, *c, TypeHash{}(*c)); next != 0) {
                todo.emplace_back(next, pos + 1);
            }
        }
    }
    return false;
}

// Holds either finished text or a shared expression that is turned into text on each request, so
// recording a use costs no formatting. The expression must be a call, since the result of as_call
// is dereferenced unchecked.
std::string UseText::operator*() const {
    if (const auto* text = std::get_if<std::string>(&text_)) {
        return *text;
    }
    return to_zarn(*std::get<std::shared_ptr<const Expression>>(text_)->as_call());
}

void UseTypes::add(const std::string& name, UseText text, std::vector<Type> types) {
    // An index built from the old list would not know the new use, so it is let go before the list
    // changes.
    drop_index();
    uses[name].push_back(UseType{std::move(text), std::move(types)});
}

void UseTypes::drop_index() {
    // An index another copy holds, or one already asked for, is left to its holders.
    if (index_.use_count() > 1 || index_->used.load(std::memory_order_acquire)) {
        // Replacing the pointer instead of emptying the index leaves copies that share it with
        // tries that still fit their own uses. An index that is unshared and was never asked for
        // holds no tries and is kept.
        index_ = std::make_shared<Index>();
    }
}

// Returns the trie for `name`, building it on first request, or null when the predicate has no
// recorded use. The pointer belongs to the index and lasts no longer than it, so it must not be
// kept across a change to the uses.
const IndexedUseTypes* UseTypes::index_of(const std::string& name) const {
    Index& index = *index_;
    // Set before anything is looked up, so that the next change to the uses sees that tries may
    // exist and starts a fresh index.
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
    // Another thread may have built the trie between the release of the shared lock and this
    // point; try_emplace then reports no insertion and the existing trie is returned.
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

// Finds the recorded use that came from exactly this place in the policy. A call without a span,
// or one that was not recorded, gives nothing.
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
        // The same pointer settles equality at once; otherwise the sources are compared by
        // content, so a policy that was loaded twice still matches.
        if (s->source == span->source || (s->source && span->source && *s->source == *span->source)) {
            return use;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Fact inclusion

void IncludeFacts::insert(const std::string& name) {
    // Inserting means something different in each state: a list of names grows, "everything but
    // allow" becomes "everything" once allow is asked for, and other combinations already include
    // the name.
    if (auto* only = std::get_if<Only>(&value)) {
        only->names.insert(name);
    } else if (std::holds_alternative<AllExceptAllow>(value) && name == "allow") {
        value = All{};
    }
}

bool IncludeFacts::contains(std::string_view name) const {
    return std::visit(overloaded{
                          [&](const Only& o) { return o.names.contains(std::string(name)); },
                          [&](const AllExceptAllow&) { return name != "allow"; },
                          [](const All&) { return true; },
                      },
                      value);
}

// ---------------------------------------------------------------------------------------------------
// Knowledge base

KnowledgeBase::KnowledgeBase()
    : compiled_rules(std::make_shared<const qe::CompiledRules>()),
      static_rules(std::make_shared<const std::set<RuleId>>()),
      static_facts(std::make_shared<const qe::StaticFacts>()) {
    ResourceBlock actor(builtin_name("Actor"));
    ResourceBlock resource(builtin_name("Resource"));
    ResourceBlock global(builtin_name("global"));
    // Needs resource.name, so it must come before `resource` is moved into the map. It makes Actor
    // a subtype of Resource, so a type below Actor also passes where Resource is expected.
    actor.extends.insert(resource.name);
    resource_blocks.emplace("Actor", std::move(actor));
    resource_blocks.emplace("Resource", std::move(resource));
    resource_blocks.emplace("global", std::move(global));
}

KnowledgeBase::KnowledgeBase(const KnowledgeBase&) = default;
KnowledgeBase::KnowledgeBase(KnowledgeBase&&) noexcept = default;
KnowledgeBase& KnowledgeBase::operator=(const KnowledgeBase&) = default;
KnowledgeBase& KnowledgeBase::operator=(KnowledgeBase&&) noexcept = default;
KnowledgeBase::~KnowledgeBase() = default;

// Returns the rules of that name, in order of insertion, whose constants do not clash with the
// call. The pointers refer to rules held by this knowledge base, so the result must not outlive
// it.
std::vector<std::pair<RuleId, const Rule*>> KnowledgeBase::get_applicable_rules(const Call& call) const {
    std::vector<std::pair<RuleId, const Rule*>> out;
    auto it = rules.by_name.find(call.name);
    if (it == rules.by_name.end()) {
        return out;
    }
    for (RuleId id : it->second) {
        const Rule& rule = rules.get(id);
        if (call_args_fit_rule_params(call, rule)) {
            out.emplace_back(id, &rule);
        }
    }
    return out;
}

void KnowledgeBase::register_test(Ast<test_block::LoadedTest> test) {
    // Predicates that a test states as facts must be included even if no rule uses them. They are
    // read here, before the test is moved into the list.
    for (const auto& fact : test->facts) {
        include_facts.insert(fact->predicate.text());
    }
    tests.push_back(std::move(test));
}

std::unordered_set<std::string>
KnowledgeBase::fact_predicates(const std::unordered_set<std::string>& names) const {
    // To the given names it adds the three predicates that blocks declare, and every predicate
    // that is used but has no rule, since only facts can supply that one.
    std::unordered_set<std::string> out = names;
    out.insert("has_role");
    out.insert("has_relation");
    out.insert("has_permission");
    for (const auto& [name, _] : use_types.uses) {
        if (!rules.by_name.contains(Symbol(name))) {
            out.insert(name);
        }
    }
    return out;
}

std::unordered_set<std::string> KnowledgeBase::fact_predicates(std::optional<std::string> name) const {
    std::unordered_set<std::string> names;
    if (name) {
        names.insert(std::move(*name));
    }
    return fact_predicates(names);
}

// Records a declared signature twice: as a use, so that check_type accepts facts of that shape,
// and in `declarations` under its text, for example `owner(User, Repo)`. Nothing is recorded when
// the argument list is empty.
std::expected<void, ZarnError> KnowledgeBase::declare_predicate(Symbol name,
                                                                const std::vector<Symbol>& arg_types,
                                                                const SourceInfo& source_info) {
    std::vector<std::string> type_names;
    type_names.reserve(arg_types.size());
    std::string signature = name.text() + "(";
    for (std::size_t i = 0; i < arg_types.size(); ++i) {
        if (i > 0) {
            signature += ", ";
        }
        signature += arg_types[i].text();
        type_names.push_back(arg_types[i].text());
    }
    signature += ")";
    Ast<std::string> text = text_at(source_info, std::move(signature));
    if (type_names.empty()) {
        return std::unexpected(ZarnError(ValidationError{ValidationError::InvalidDeclareStatement{
            text, fmt::format("Cannot store 0-argument facts in Vek Cloud: declare {}()", name.text())}}));
    }
    std::vector<Type> types;
    types.reserve(type_names.size());
    for (const auto& t : type_names) {
        types.push_back(Type::cls(t));
    }
    use_types.add(name.text(), UseText(text.source_info, *text), std::move(types));
    // type_names is passed as a copy on purpose: when the key already exists nothing is inserted,
    // and the original is still needed to overwrite the entry below.
    auto [it, inserted] = declarations.try_emplace(text, name.text(), type_names);
    if (!inserted) {
        it->second = {name.text(), std::move(type_names)};
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Inheritance and shorthand rules

namespace {

// A block's inheritance, resolved: its declarations with the inherited ones merged in (the block's own
// map stands for them while nothing is inherited, so most blocks are not copied) and its ancestors.
struct Inherited {
    // Points into the block map being resolved, so that map must stay alive and keep this entry
    // while the result is in use.
    const ResourceBlock* block = nullptr;
    std::optional<resource_block::Declarations> merged;
    std::vector<Ast<Symbol>> ancestors;

    [[nodiscard]] const resource_block::Declarations& declarations() const {
        return merged ? *merged : block->declarations;
    }
};

// Adds `decl` as `add_declaration` does, to the declarations of the block named `block_name`.
std::expected<void, ZarnError> merge_declaration(resource_block::Declarations& into,
                                                 const std::string& block_name, const std::string& declared,
                                                 const Ast<BlockDeclaration>& decl) {
    // Puts `decl` in place under its name; a second declaration of that name is accepted only if
    // it is the same node or equal to the first. On a clash the new one has already replaced the
    // old, so the caller has to discard `into`.
    auto [it, inserted] = into.try_emplace(declared, decl);
    if (inserted) {
        return {};
    }
    Ast<BlockDeclaration> earlier = std::exchange(it->second, decl);
    if (earlier.node == decl.node || *earlier == *decl) {
        return {};
    }
    return std::unexpected(ZarnError(ValidationError{ValidationError::ResourceBlock{
        text_at(decl.source_info, declared),
        fmt::format("Multiple \"{}\" declarations in `{}` resource block.", declared, block_name),
        std::nullopt}}));
}

// Resolves the block `name` reached through the blocks on `path` (restored on return). Nothing when
// the block was already visited off the path; a name met again on the path is a cycle.
std::expected<std::optional<Inherited>, ZarnError> inherit(const ResourceBlocks& blocks,
                                                           const Ast<Symbol>& name,
                                                           std::vector<Ast<Symbol>>& path,
                                                           std::unordered_set<Symbol>& visited) {
    // A name seen before is either still being resolved, which is a cycle, or was finished by
    // another route. If D extends B and C and both extend A, the second visit to A yields nothing;
    // D already gets A's declarations through B.
    if (visited.contains(*name)) {
        const bool on_path =
            std::any_of(path.begin(), path.end(), [&](const Ast<Symbol>& p) { return *p == *name; });
        if (on_path) {
            return std::unexpected(
                ZarnError(ValidationError{ValidationError::CyclicExtends{names_as_text(path)}}));
        }
        return std::nullopt;
    }
    visited.insert(*name);
    path.push_back(name);
    // Removes the name again on every way out, errors included. The error values are built before
    // this destructor runs, so they still show the full chain.
    struct Pop {
        std::vector<Ast<Symbol>>& path;
        ~Pop() { path.pop_back(); }
    } pop{path};
    // The path already contains the current name, so a chain may hold nine blocks and the tenth is
    // refused. This comes before the lookup, so the tenth name reports the depth even when it has
    // no block.
    if (path.size() >= 10) {
        return std::unexpected(
            ZarnError(ValidationError{ValidationError::ExtendsDepthLimitExceeded{names_as_text(path)}}));
    }
    auto found = blocks.find(name->view());
    if (found == blocks.end()) {
        std::string joined;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i > 0) {
                joined += ", ";
            }
            joined += path[i]->text();
        }
        // The error is placed at the first name of the chain, the block whose resolution was asked
        // for, and the missing name appears in the message.
        const auto& first = path.front();
        return std::unexpected(ZarnError(ValidationError{ValidationError::ResourceBlock{
            text_at(first.source_info, first->text()),
            fmt::format(
                "Resource {0} found in extends chain [{1}] for {2}, but the resource does not exist. Try "
                "declaring one `resource {0} {{ ... }}`",
                name->text(), joined, first->text()),
            std::nullopt}}));
    }
    const ResourceBlock& block = found->second;
    Inherited out;
    out.block = &block;
    // Direct supertypes go in first, including those whose resolution yields nothing below, so no
    // direct supertype is lost when it was already visited.
    out.ancestors.assign(block.extends.begin(), block.extends.end());
    // Made when a parent first brings ancestors of its own.
    std::optional<std::unordered_set<Symbol>> seen;
    for (const auto& super : block.extends) {
        auto parent = inherit(blocks, super, path, visited);
        if (!parent) {
            return std::unexpected(std::move(parent.error()));
        }
        if (!*parent) {
            continue;
        }
        const auto& inherited = (*parent)->declarations();
        if (!inherited.empty() && !out.merged) {
            // The copy is made once, when the first parent has something to give, and begins with
            // the block's own declarations so that inherited ones are checked against them.
            out.merged = block.declarations;
        }
        for (const auto& [declared, decl] : inherited) {
            if (auto added = merge_declaration(*out.merged, block.name_text(), declared, decl); !added) {
                return std::unexpected(std::move(added.error()));
            }
        }
        // Every resolved parent contributes its ancestors (once each), after the direct supertypes.
        if ((*parent)->ancestors.empty()) {
            continue;
        }
        if (!seen) {
            seen.emplace();
            for (const auto& a : out.ancestors) {
                seen->insert(*a);
            }
        }
        for (const auto& a : (*parent)->ancestors) {
            // With D extending B and C, and B extending A, the list becomes B, C, A. The set keeps
            // an ancestor that is also a direct supertype from appearing twice.
            if (seen->insert(*a).second) {
                out.ancestors.push_back(a);
            }
        }
    }
    return out;
}

} // namespace

std::expected<ResolvedBlock, ZarnError>
KnowledgeBase::resolve_extends(const Ast<Symbol>& name, const std::vector<Ast<Symbol>>& chain,
                               std::unordered_set<Symbol>& visited) const {
    // Works on a copy of the chain, while `visited` is the caller's and keeps growing, so later
    // calls with the same set skip blocks resolved here.
    std::vector<Ast<Symbol>> path = chain;
    auto r = inherit(resource_blocks, name, path, visited);
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    if (!*r) {
        // An empty result means that the name was already visited away from the chain; it is not
        // an error.
        return ResolvedBlock{};
    }
    // The recorded block is copied and left untouched; only the returned copy receives the merged
    // declarations and ancestors.
    ResourceBlock copy = *(*r)->block;
    if ((*r)->merged) {
        copy.declarations = std::move(*(*r)->merged);
    }
    copy.ancestors = std::move((*r)->ancestors);
    return ResolvedBlock{std::move(copy)};
}

// Resolves inheritance, writes it into the blocks, then turns the blocks into rules. Errors are
// collected and returned instead of stopping the work: if a block fails to resolve, none is
// updated, yet rewriting still runs on the blocks as recorded and the rules it yields are added.
std::vector<ZarnError> KnowledgeBase::rewrite_shorthand_rules() {
    log::trace(kTarget, "Rewriting shorthand rules");
    std::vector<ZarnError> result;

    // Every block is resolved against the blocks as recorded; the results replace them only when all
    // blocks resolved.
    std::vector<std::pair<ResourceBlock*, Inherited>> resolved;
    resolved.reserve(resource_blocks.size());
    bool ok = true;
    std::vector<Ast<Symbol>> path;
    for (auto& [key, block] : resource_blocks) {
        // Fresh for each block, because every block needs its full result even if an earlier one
        // passed through it. With an empty set the first call cannot yield "already visited",
        // which is why the value can be taken unchecked below.
        std::unordered_set<Symbol> visited;
        auto r = inherit(resource_blocks, block.name, path, visited);
        if (!r) {
            result.push_back(std::move(r.error()));
            ok = false;
            break;
        }
        resolved.emplace_back(&block, std::move(**r));
    }
    if (ok) {
        for (auto& [block, r] : resolved) {
            if (r.merged) {
                block->declarations = std::move(*r.merged);
            }
            block->ancestors = std::move(r.ancestors);
        }
    }
    resolved.clear();

    std::vector<RulePtr> pending;
    for (const auto& [key, block] : resource_blocks) {
        if (log::enabled(log::Level::Trace, kTarget)) {
            log::trace(kTarget, "Rewrite rules for {}", key);
        }
        // Runs after the write-back, so when all blocks resolved, the blocks passed in already
        // carry inherited declarations and ancestors.
        block.rewrite_rules_into(resource_blocks, pending, result);
    }
    // New rules are gathered first and added in one batch, after the last block has been handled.
    rules.insert_defs(std::move(pending));
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Checks

std::vector<Type> collect_fact_arg_types(const std::vector<ConcreteValue>& args) {
    std::vector<Type> out;
    out.reserve(args.size());
    for (const auto& v : args) {
        out.push_back(std::visit(overloaded{
                                     [](bool) { return Type::cls("Boolean"); },
                                     [](std::int64_t) { return Type::cls("Integer"); },
                                     [](const std::string& s) { return Type::string_value(s); },
                                     [](const zarn_ast::LiteralValue& l) {
                                         // A literal tagged String is treated as the string it
                                         // holds, so both ways of writing a string fit the same
                                         // uses.
                                         if (l.tag == "String") {
                                             return Type::string_value(l.id);
                                         }
                                         return Type::cls(l.tag.text());
                                     },
                                 },
                                 v.value));
    }
    return out;
}

// Returns nothing when some recorded use accepts the arguments, otherwise a message listing why
// each use refused them.
std::optional<std::string> KnowledgeBase::check_type(std::string_view name,
                                                     const std::vector<Type>& args) const {
    const std::string key(name);
    // Quick yes from the index. A miss leads to the pass below, which may still accept through
    // Type::check and otherwise collects the reasons.
    if (const auto* index = use_types.index_of(key);
        index != nullptr && index->matches(args, use_types.supertypes)) {
        return std::nullopt;
    }
    auto uses = use_types.uses.find(key);
    if (uses == use_types.uses.end()) {
        const std::string signature = fmt::format("{}({})", name, join_types(args));
        return fmt::format(
            "{0} is not used in policy.\nHelp: use this fact in your policy, or add `declare {0};` "
            "to your policy to force Vek to accept facts of this type.",
            signature);
    }
    std::vector<std::string> messages;
    // One fitting use is enough, and messages gathered from earlier uses are then dropped.
    for (const UseType& use : uses->second) {
        if (use.types.size() != args.size()) {
            const std::size_t n = use.types.size();
            messages.push_back(fmt::format("Policy expects predicate {} to be used with {} argument{}", name,
                                           n, n == 1 ? "" : "s"));
            continue;
        }
        if (args.empty()) {
            return std::nullopt;
        }
        bool failed = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            // Positions in messages count from 1. Checking stops at the first argument that does
            // not fit, so a use contributes at most one message.
            if (auto msg = use.types[i].check(*this, i + 1, args[i])) {
                messages.push_back(fmt::format("Failed to match against {}\n{}", *use.text, *msg));
                failed = true;
                break;
            }
        }
        if (!failed) {
            return std::nullopt;
        }
    }
    // Sorting brings equal messages together for `unique`, which removes only neighbours, and
    // makes the text independent of the order in which uses were recorded.
    std::sort(messages.begin(), messages.end());
    messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += messages[i];
    }
    return out;
}

std::optional<std::string> KnowledgeBase::check_fact(const Fact& fact) const {
    return check_type(fact.predicate.view(), collect_fact_arg_types(fact.args));
}

// Offers a known type for a misspelt one: first a block within two edits, then a primitive within
// two edits, then a table of common names. The first hit is returned, not the closest, so the
// order of the steps decides. `Strng` is one edit away from String.
std::optional<std::string> KnowledgeBase::suggest_type_name(const Ast<Symbol>& name) const {
    const std::string_view n = name->view();
    for (const auto& [block_name, _] : resource_blocks) {
        if (text::levenshtein(block_name, n) < 3) {
            return block_name;
        }
    }
    for (std::string_view primitive : {"String", "Integer", "Boolean"}) {
        if (text::levenshtein(primitive, n) < 3) {
            return std::string(primitive);
        }
    }
    // Short aliases are too far away for the distance test: `int` needs five edits to become
    // Integer. Lower-casing lets `INT` find the same entry.
    const std::string lower = text::to_lower(n);
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"int", "Integer"},     {"i32", "Integer"},     {"i64", "Integer"},   {"u32", "Integer"},
        {"u64", "Integer"},     {"long", "Integer"},    {"usize", "Integer"}, {"size_t", "Integer"},
        {"integer", "Integer"}, {"str", "String"},      {"char", "String"},   {"string", "String"},
        {"bool", "Boolean"},    {"boolean", "Boolean"},
    };
    for (const auto& [k, v] : table) {
        if (lower == k) {
            return std::string(v);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Variable narrowing

Type var_type(const VarTypes& map, Symbol name) {
    // A variable without an entry is unconstrained, not unknown, so callers need no special case.
    auto it = map.find(name);
    return it == map.end() ? Type::any() : it->second;
}

namespace {

// Returns a reference to one shared value, which lets callers choose between it and a stored type
// without copying.
const Type& any_type() {
    static const Type any = Type::any();
    return any;
}

enum class Narrowing { Kept, Replaced, Failed };

// Whether a variable of type `current` narrowed to `type` keeps its type or takes `type`; unrelated
// types fail (with a warning).
Narrowing narrow_type(const KnowledgeBase& kb, const Type& current, const Type& type) {
    // Asked first so that equal types count as kept. A variable of type any fails this test,
    // passes the next one and takes the new type; with User extending Actor, narrowing User to
    // Actor keeps User.
    if (kb.is_subtype_of(current, type)) {
        return Narrowing::Kept;
    }
    if (kb.is_subtype_of(type, current)) {
        return Narrowing::Replaced;
    }
    if (log::enabled(log::Level::Warn, kTarget)) {
        log::warn(kTarget, "Could not calculate greatest lower bound for types {} and {}",
                  current.to_string(), type.to_string());
    }
    // No common subtype is searched for: two types where neither is below the other fail, even if
    // some block extends both.
    return Narrowing::Failed;
}

// Narrows `name` to `type` in place; false when the two types are unrelated.
bool narrow_in_place(VarTypes& map, const KnowledgeBase& kb, Symbol name, const Type& type) {
    auto it = map.find(name);
    // The map changes only when the type gets narrower, so a failed narrowing leaves it as it was.
    switch (narrow_type(kb, it == map.end() ? any_type() : it->second, type)) {
    case Narrowing::Kept:
        return true;
    case Narrowing::Replaced:
        map.insert_or_assign(name, type);
        return true;
    case Narrowing::Failed:
        break;
    }
    return false;
}

// Hands each narrowing leaf of `expr` (reached through `and` only) to `narrow` as (variable, type), in
// order and without recursion, until one fails. `todo` is scratch space.
template <class Narrow>
bool for_each_narrowing(const Expression& expr, std::vector<const Expression*>& todo, Narrow&& narrow) {
    static const Type integer = Type::cls("Integer");
    todo.clear();
    todo.push_back(&expr);
    while (!todo.empty()) {
        const Expression* e = todo.back();
        todo.pop_back();
        if (const auto* a = std::get_if<Expression::And>(&e->value)) {
            // The right operand is pushed first so that the left one is taken first. In `x < 3 and
            // y matches User`, x becomes Integer before y becomes User.
            todo.push_back(&*a->right);
            todo.push_back(&*a->left);
        } else if (const auto* c = std::get_if<Expression::Comparison>(&e->value)) {
            // An inequality is skipped, so it leaves its operands' types alone; the other
            // comparison operators make each variable operand an Integer.
            if (*c->op == zarn_ast::ComparisonOperator::NotEqualTo) {
                continue;
            }
            for (const auto* side : {&c->left, &c->right}) {
                if (const auto* v = (*side)->as_variable()) {
                    if (!narrow(*v, integer)) {
                        return false;
                    }
                }
            }
        } else if (const auto* m = std::get_if<Expression::Matches>(&e->value)) {
            if (!narrow(*m->left, Type::cls(m->right->text()))) {
                // Expressions with no branch here, such as `or`, `not` and calls, contribute
                // nothing and do not count as failures.
                return false;
            }
        } else if (std::holds_alternative<Expression::MatchesBang>(e->value)) {
            invariant_broken("internal error: entered unreachable code: ExactlyMatches can not be "
                             "constructed in a policy");
        }
    }
    return true;
}

// Applies the narrowing leaves of `expr` in order.
bool narrow_in_place(VarTypes& map, const KnowledgeBase& kb, const Expression& expr) {
    std::vector<const Expression*> todo;
    return for_each_narrowing(
        expr, todo, [&](Symbol name, const Type& type) { return narrow_in_place(map, kb, name, type); });
}

} // namespace

std::optional<VarTypes> greatest_lower_bound(const VarTypes& map, const KnowledgeBase& kb, Symbol name,
                                             const Type& type) {
    // Works on a copy so that the caller's map is unchanged, whether or not the narrowing
    // succeeds.
    VarTypes out = map;
    if (!narrow_in_place(out, kb, name, type)) {
        return std::nullopt;
    }
    return out;
}

std::optional<VarTypes> narrow_expression(const KnowledgeBase& kb, const VarTypes& map,
                                          const Expression& expr) {
    // Narrowing stops at the first failure with part of the leaves applied, so it happens on a
    // copy that is dropped in that case.
    VarTypes out = map;
    if (!narrow_in_place(out, kb, expr)) {
        return std::nullopt;
    }
    return out;
}

// The same mapping as UseRecorder::arg_types, over another kind of map. The two have to change
// together, or the types found for a call will differ from those recorded for it.
std::vector<Type> collect_use_types(const std::vector<Ast<Value>>& args, const VarTypes& map) {
    std::vector<Type> out;
    out.reserve(args.size());
    for (const auto& a : args) {
        out.push_back(std::visit(overloaded{
                                     [](const zarn_ast::Numeric&) { return Type::cls("Integer"); },
                                     [](const std::string& s) { return Type::string_value(s); },
                                     [](bool) { return Type::cls("Boolean"); },
                                     [](const zarn_ast::terms::CurrentUnixTime&) { return Type::any(); },
                                     [&](const Symbol& v) { return var_type(map, v); },
                                     [](const zarn_ast::LiteralValue& l) { return Type::cls(l.tag.text()); },
                                 },
                                 a->value));
    }
    return out;
}

namespace {

// The types of a body's variables at one point of the walk. Rules type a handful of variables, so a flat
// vector ordered by name hash is cheaper to fill and to copy than a hash map.
class FlatTypes {
public:
    [[nodiscard]] const Type* find(Symbol name) const {
        // Different names may share a hash, so the whole run of entries with that hash is searched
        // by name. The returned pointer is good only until the next assign or clear.
        for (auto it = lower(name.hash()); it != entries_.end() && it->first.hash() == name.hash(); ++it) {
            if (it->first == name) {
                return &it->second;
            }
        }
        return nullptr;
    }

    void assign(Symbol name, const Type& type) {
        auto it = lower(name.hash());
        for (; it != entries_.end() && it->first.hash() == name.hash(); ++it) {
            if (it->first == name) {
                it->second = type;
                return;
            }
        }
        // The iterator now stands just past the run with this hash, so inserting here keeps the
        // entries ordered, as the binary search requires.
        entries_.emplace(it, name, type);
    }

    void clear() { entries_.clear(); }

private:
    std::vector<std::pair<Symbol, Type>> entries_;

    [[nodiscard]] std::vector<std::pair<Symbol, Type>>::const_iterator lower(std::size_t hash) const {
        return std::lower_bound(entries_.begin(), entries_.end(), hash,
                                [](const auto& e, std::size_t h) { return e.first.hash() < h; });
    }
    std::vector<std::pair<Symbol, Type>>::iterator lower(std::size_t hash) {
        return std::lower_bound(entries_.begin(), entries_.end(), hash,
                                [](const auto& e, std::size_t h) { return e.first.hash() < h; });
    }
};

// Records the argument types of every call of rule bodies. Variable types come from the parameters'
// annotations and are narrowed by `matches` and comparisons; the narrowing of an expression holds for
// everything below it. Walks with an explicit stack, so body depth is not limited by the native stack.
// The type maps of a body are made only where a narrowing changes a type, and live in a pool reused
// from rule to rule.
class UseRecorder {
public:
    // Uses are written straight into the lists, past UseTypes::add, so the index is dropped here
    // once. Nothing may ask for an index of these uses until recording is finished, or it would
    // miss later ones.
    UseRecorder(const KnowledgeBase& kb, UseTypes& out) : kb_(kb), out_(out) { out_.drop_index(); }

    void record_rule(const Rule& rule) {
        // Returns all maps to the pool; indexes handed out for the previous rule become
        // meaningless from here on.
        used_ = 0;
        const std::size_t start = new_map();
        for (const auto& p : rule.params) {
            const auto* v = p.term->as_variable();
            if (v == nullptr || !p.specializer) {
                continue;
            }
            const Type type = Type::cls((*p.specializer)->text());
            // A variable may stand in several parameters, so each annotation narrows what earlier
            // ones gave it.
            const Type* current = maps_[start].find(*v);
            switch (narrow_type(kb_, current != nullptr ? *current : any_type(), type)) {
            case Narrowing::Kept:
                break;
            case Narrowing::Replaced:
                maps_[start].assign(*v, type);
                break;
            case Narrowing::Failed:
                // Annotations that contradict each other leave no possible type, so none of the
                // calls in this rule's body is recorded as a use.
                return;
            }
        }
        record_body(rule.body, start);
    }

    // Adds one use of `name`; the predicate's entries are looked up once per name.
    void add(Symbol name, UseText text, std::vector<Type> types) {
        auto [slot, inserted] = slots_.try_emplace(name);
        if (inserted) {
            // The saved pointer relies on `uses` keeping its lists in place while other predicates
            // are added, and on no entry being removed while the recorder lives.
            slot->second = &out_.uses[name.text()];
        }
        slot->second->push_back(UseType{std::move(text), std::move(types)});
    }

private:
    struct Item {
        const Ast<Expression>* expr;
        std::size_t map;
        // Set for the operands of an `and`: the `and` already applied their narrowing, and narrowing
        // is idempotent, so it is not repeated (which would cost quadratic time on long chains).
        bool narrowed;
    };

    const KnowledgeBase& kb_;
    UseTypes& out_;
    std::vector<FlatTypes> maps_;
    std::size_t used_ = 0;
    std::vector<Item> todo_;
    std::vector<const Expression*> leaves_;
    std::unordered_map<Symbol, std::vector<UseType>*> slots_;

    // Hands out an index and not a reference, because growing the pool may move the maps. A
    // reference into maps_ taken before this call must not be used after it.
    std::size_t new_map() {
        if (used_ == maps_.size()) {
            maps_.emplace_back();
        } else {
            maps_[used_].clear();
        }
        return used_++;
    }

    // The map of `map` narrowed by `expr`: `map` itself when nothing changes, nothing when a narrowing
    // fails.
    std::optional<std::size_t> narrowed(std::size_t map, const Expression& expr) {
        std::optional<std::size_t> copy;
        const bool ok = for_each_narrowing(expr, leaves_, [&](Symbol name, const Type& type) {
            // Looks in the copy once there is one, so later leaves of the same expression see what
            // earlier leaves changed.
            const Type* found = maps_[copy ? *copy : map].find(name);
            switch (narrow_type(kb_, found != nullptr ? *found : any_type(), type)) {
            case Narrowing::Kept:
                return true;
            case Narrowing::Replaced:
                // The first real change makes the copy and later ones reuse it, so the map shared
                // with sibling expressions stays as it was. For `x matches User and y matches
                // Repo`, with both untyped, one copy receives both changes.
                if (!copy) {
                    copy = new_map();
                    maps_[*copy] = maps_[map];
                }
                maps_[*copy].assign(name, type);
                return true;
            case Narrowing::Failed:
                break;
            }
            return false;
        });
        if (!ok) {
            // A partly narrowed copy is simply abandoned; its place in the pool is recovered when
            // the next rule starts.
            return std::nullopt;
        }
        return copy ? *copy : map;
    }

    std::vector<Type> arg_types(const std::vector<Ast<Value>>& args, const FlatTypes& map) const {
        static const Type integer = Type::cls("Integer");
        static const Type boolean = Type::cls("Boolean");
        std::vector<Type> out;
        out.reserve(args.size());
        for (const auto& a : args) {
            out.push_back(
                std::visit(overloaded{
                               [](const zarn_ast::Numeric&) { return integer; },
                               [](const std::string& s) { return Type::string_value(s); },
                               [](bool) { return boolean; },
                               [](const zarn_ast::terms::CurrentUnixTime&) { return any_type(); },
                               [&](const Symbol& v) {
                                   const Type* t = map.find(v);
                                   return t != nullptr ? *t : any_type();
                               },
                               [](const zarn_ast::LiteralValue& l) { return Type::cls(l.tag.text()); },
                           },
                           a->value));
        }
        return out;
    }

    void record_body(const Ast<Expression>& body, std::size_t start) {
        todo_.clear();
        todo_.push_back({&body, start, false});
        while (!todo_.empty()) {
            const Item item = todo_.back();
            todo_.pop_back();
            const Expression& e = **item.expr;
            std::size_t map = item.map;
            if (!item.narrowed) {
                const auto kind = e.kind();
                // Other kinds have no narrowing leaves at the top, so the call is skipped for
                // them. MatchesBang is listed so that it reaches the abort in for_each_narrowing.
                if (kind == Expression::Kind::And || kind == Expression::Kind::Comparison ||
                    kind == Expression::Kind::Matches || kind == Expression::Kind::MatchesBang) {
                    // The whole `and` chain is applied before its operands are visited, so
                    // position does not matter: in `f(x) and x matches User`, f is recorded with
                    // User.
                    auto n = narrowed(map, e);
                    if (!n) {
                        // Contradictory types mean that this part cannot hold, so everything below
                        // it is skipped and its calls are not recorded; the rest of the body is
                        // still walked.
                        continue;
                    }
                    map = *n;
                }
            }
            if (const auto* a = std::get_if<Expression::And>(&e.value)) {
                todo_.push_back({&a->right, map, true});
                todo_.push_back({&a->left, map, true});
            } else if (const auto* o = std::get_if<Expression::Or>(&e.value)) {
                // Both sides start from the same map and narrow separately, so what one
                // alternative learns does not reach the other.
                todo_.push_back({&o->right, map, false});
                todo_.push_back({&o->left, map, false});
            } else if (const auto* n = std::get_if<Expression::Not>(&e.value)) {
                todo_.push_back({&n->operand, map, false});
            } else if (const auto* call = e.as_call()) {
                // Keeps the shared expression and its place instead of text; the place is what
                // UseTypes::for_call later searches by.
                add(call->name, UseText(item.expr->source_info, item.expr->node),
                    arg_types(call->args, maps_[map]));
            }
        }
    }
};

// `predicate(T1, T2, ...)` with each type as `Type::to_string` prints it, written in one buffer.
std::string declaration_use_text(std::string_view predicate, const std::vector<Type>& types) {
    std::string out;
    out.reserve(predicate.size() + 2 + types.size() * 16);
    out.append(predicate);
    out += '(';
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        std::visit(overloaded{
                       [&](const Type::Any&) { out += '_'; },
                       [&](const Type::Class& c) { out += c.name; },
                       [&](const Type::StringValue& v) {
                           out += '"';
                           out += v.value;
                           out += '"';
                       },
                   },
                   types[i].value);
    }
    out += ')';
    return out;
}

} // namespace

// Expects resolved ancestors and the final set of rules, so it belongs after
// rewrite_shorthand_rules; rules added later are not reflected in the uses.
void KnowledgeBase::build_use_types() {
    for (const auto& [name, block] : resource_blocks) {
        std::vector<Type> supers;
        supers.reserve(block.ancestors.size() + 1);
        // The block itself comes first, then its ancestors. IndexedUseTypes::matches reads this
        // list to let a block's type pass wherever one of its ancestors is expected.
        supers.push_back(Type::cls(name));
        for (const auto& a : block.ancestors) {
            supers.push_back(Type::cls(a->text()));
        }
        use_types.supertypes[name] = std::move(supers);
    }
    UseRecorder recorder(*this, use_types);
    // The ordering of the rules for their compilation walks every body too: walking it here, rule by
    // rule, reads each body while it is still in the cache instead of once more from memory later.
    auto walk = std::make_shared<qe::compiler::DependencyWalk>(rules);
    bool walking = true;
    for (const auto& rule : rules.definitions) {
        // Advances the walk one step per rule until a step fails; the short circuit then prevents
        // further steps, while recording goes on for the remaining rules.
        walking = walking && walk->walk_next().has_value();
        recorder.record_rule(*rule);
    }
    // A walk that failed part of the way is not kept; null tells users of prepared_walk_ that
    // there is none.
    prepared_walk_.walk = walking ? std::move(walk) : nullptr;

    static const Symbol has_role("has_role");
    static const Symbol has_permission("has_permission");
    static const Symbol has_relation("has_relation");
    static const Type actor = Type::cls("Actor");
    for (const auto& [name, block] : resource_blocks) {
        const bool global = name == "global";
        for (const auto& [declared, decl] : block.declarations) {
            Symbol predicate;
            std::vector<Type> types;
            if (decl->is_role() || decl->is_permission()) {
                // Declared roles and permissions count as uses even if no rule mentions them: role
                // `admin` on Repo gives `has_role(Actor, "admin", Repo)`.
                predicate = decl->is_role() ? has_role : has_permission;
                types.reserve(3);
                types.push_back(actor);
                types.push_back(Type::string_value(declared));
                // A global role or permission belongs to no resource, so its use has two
                // arguments, as in `has_role(Actor, "admin")`.
                if (!global) {
                    types.push_back(Type::cls(name));
                }
            } else if (global) {
                // Relations need a resource as their first argument, which the global block does
                // not provide, so no use is recorded for them.
                continue;
            } else {
                predicate = has_relation;
                types = {Type::cls(name), Type::string_value(declared), Type::cls(decl->as_relation()->type)};
            }
            // The text is built from `types` before the next line moves them away.
            UseText text(decl.source_info, declaration_use_text(predicate.view(), types));
            recorder.add(predicate, std::move(text), std::move(types));
        }
    }
}

} // namespace zarn_core::kb

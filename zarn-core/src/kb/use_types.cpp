// Recording the argument types each rule body uses every predicate with.

#include <algorithm>

#include "builders.hpp"
#include "kb/narrowing.hpp"
#include "qe/compile_cache.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

namespace {

using builders::overloaded;

// The types of a body's variables at one point of the walk. Rules type a handful of variables, so a flat
// vector ordered by name hash is cheaper to fill and to copy than a hash map.
class FlatTypes {
public:
    [[nodiscard]] const Type* find(Symbol name) const {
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
    UseRecorder(const KnowledgeBase& kb, UseTypes& out) : kb_(kb), out_(out) { out_.drop_index(); }

    void record_rule(const Rule& rule) {
        used_ = 0;
        const std::size_t start = new_map();
        for (const auto& p : rule.params) {
            const auto* v = p.term->as_variable();
            if (v == nullptr || !p.specializer) {
                continue;
            }
            const Type type = Type::cls((*p.specializer)->text());
            const Type* current = maps_[start].find(*v);
            switch (narrow_type(kb_, current != nullptr ? *current : any_type(), type)) {
            case Narrowing::Kept:
                break;
            case Narrowing::Replaced:
                maps_[start].assign(*v, type);
                break;
            case Narrowing::Failed:
                return;
            }
        }
        record_body(rule.body, start);
    }

    // Adds one use of `name`; the predicate's entries are looked up once per name.
    void add(Symbol name, UseText text, std::vector<Type> types) {
        auto [slot, inserted] = slots_.try_emplace(name);
        if (inserted) {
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
            const Type* found = maps_[copy ? *copy : map].find(name);
            switch (narrow_type(kb_, found != nullptr ? *found : any_type(), type)) {
            case Narrowing::Kept:
                return true;
            case Narrowing::Replaced:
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
            return std::nullopt;
        }
        return copy ? *copy : map;
    }

    std::vector<Type> arg_types(const NodeVector<Ast<Value>>& args, const FlatTypes& map) const {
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
                if (kind == Expression::Kind::And || kind == Expression::Kind::Comparison ||
                    kind == Expression::Kind::Matches || kind == Expression::Kind::MatchesBang) {
                    auto n = narrowed(map, e);
                    if (!n) {
                        continue;
                    }
                    map = *n;
                }
            }
            if (const auto* a = std::get_if<Expression::And>(&e.value)) {
                todo_.push_back({&a->right, map, true});
                todo_.push_back({&a->left, map, true});
            } else if (const auto* o = std::get_if<Expression::Or>(&e.value)) {
                todo_.push_back({&o->right, map, false});
                todo_.push_back({&o->left, map, false});
            } else if (const auto* n = std::get_if<Expression::Not>(&e.value)) {
                todo_.push_back({&n->operand, map, false});
            } else if (const auto* call = e.as_call()) {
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

void KnowledgeBase::build_use_types() {
    for (const auto& [name, block] : resource_blocks) {
        std::vector<Type> supers;
        supers.reserve(block.ancestors.size() + 1);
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
        walking = walking && walk->walk_next().has_value();
        recorder.record_rule(*rule);
    }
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
                predicate = decl->is_role() ? has_role : has_permission;
                types.reserve(3);
                types.push_back(actor);
                types.push_back(Type::string_value(declared));
                if (!global) {
                    types.push_back(Type::cls(name));
                }
            } else if (global) {
                continue;
            } else {
                predicate = has_relation;
                types = {Type::cls(name), Type::string_value(declared), Type::cls(decl->as_relation()->type)};
            }
            UseText text(decl.source_info, declaration_use_text(predicate.view(), types));
            recorder.add(predicate, std::move(text), std::move(types));
        }
    }
}

} // namespace zarn_core::kb

/*
 * Checks the rules of a knowledge base and returns errors and warnings grouped by rule, in
 * definition order. For each rule, one walk over parameters and body counts variable occurrences
 * and looks up type names, and a second walk finds variables that nothing gives a type. Rules
 * containing a `not` then go through a separate analysis of parameters used only under negation.
 * One visitor object is reused for all rules, so it has to be cleared before each; its findings
 * are read after the walk is complete.
 */
#include "zarn_core/validations.hpp"
#include "builders.hpp"
#include "qe/log.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/visitor.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/text.hpp"

namespace zarn_core::validations {

constexpr std::string_view kTarget = "zarn_core::validations";
namespace {

using builders::text_at;
using error::Suggestion;
using error::ValidationError;
using warning::ValidationWarning;
using zarn_ast::Ast;
using zarn_ast::Call;
using zarn_ast::Expression;
using zarn_ast::Parameter;
using zarn_ast::Rule;
using zarn_ast::SourceInfo;
using zarn_ast::Symbol;
using zarn_ast::Value;
using zarn_ast::formatting::to_zarn;

// An insertion-ordered map keyed by name, so that everything derived from it comes out in one order.
template <class V> class OrderedByFirstSeen {
public:
    // The entry for `name`, created from `make()` when absent (nothing is made otherwise); second is
    // true when created.
    template <class Make> std::pair<V*, bool> try_emplace_with(Symbol name, Make&& make) {
        // The current size is the position the new entry will take, so the index is right once the
        // entry is appended. The returned pointer goes into a vector and holds only until the next
        // insertion.
        auto [it, inserted] = index_.try_emplace(name, entries_.size());
        if (inserted) {
            entries_.emplace_back(name, make());
        }
        return {&entries_[it->second].second, inserted};
    }
    // Both containers must be emptied together: a position left in the index would point past the
    // end of `entries_`.
    void clear() {
        entries_.clear();
        index_.clear();
    }
    V* find(Symbol name) {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const std::vector<std::pair<Symbol, V>>& entries() const { return entries_; }

private:
    std::vector<std::pair<Symbol, V>> entries_;
    std::unordered_map<Symbol, std::size_t> index_;
};

bool is_declared_type(const kb::KnowledgeBase& kb, std::string_view name) {
    return kb.resource_blocks.contains(name) || name == "Integer" || name == "Boolean" || name == "String";
}

// A node without a span counts as offset 0 and so sorts ahead of nodes further into the source.
std::size_t start_offset(const SourceInfo& s) {
    const auto* span = s.span();
    return span == nullptr ? 0 : span->left;
}

// Works out which variables of a rule nothing gives a type: a type annotation or a `matches` test.
class UntypedVars : public zarn_ast::Visitor<UntypedVars> {
public:
    struct Typed {};
    struct UntypedParam {};
    struct InContext {
        Ast<Expression> expr;
    };
    // `node` is the place the variable was first recorded and later positions the warning and its
    // edit. `Typed` is final: the other states are set only when an entry is created, so a later
    // plain use cannot undo it.
    struct Entry {
        Ast<Value> node;
        std::variant<Typed, UntypedParam, InContext> state;
    };

    // Forgets the previous rule.
    void clear() {
        context_ = nullptr;
        vars_.clear();
    }

    void visit_param(const Parameter& param) {
        if (const auto* v = param.term->as_variable(); v != nullptr && !v->is_temporary_var()) {
            auto [entry, _] = vars_.try_emplace_with(*v, [&] { return Entry{param.term, UntypedParam{}}; });
            // This also upgrades an entry that an earlier parameter of the same name left untyped.
            if (param.specializer) {
                entry->state = Typed{};
            }
        }
        visit_term(param.term);
    }

    void visit_expression(const Ast<Expression>& expr) {
        if (const auto* m = std::get_if<Expression::Matches>(&expr->value)) {
            if (!m->left->is_temporary_var()) {
                auto [entry, _] = vars_.try_emplace_with(*m->left, [&] {
                    return Entry{Ast<Value>(m->left.source_info, Value::variable(*m->left)), Typed{}};
                });
                // Needed when the variable was already recorded, since the call above then changes
                // nothing. A `matches` test therefore counts wherever it stands in the body, even
                // after the variable's first use.
                entry->state = Typed{};
            }
            return;
        }
        // Set before descending, so that terms met below are recorded with this expression, which
        // later anchors the suggested edit.
        context_ = &expr;
        zarn_ast::visitor::walk_expression(*this, expr);
    }

    void visit_term(const Ast<Value>& term) {
        if (const auto* v = term->as_variable(); v != nullptr && !v->is_temporary_var()) {
            // No expression has been entered while parameters are visited, so a null context marks
            // the term as belonging to a parameter.
            if (context_ != nullptr) {
                vars_.try_emplace_with(*v, [&] { return Entry{term, InContext{*context_}}; });
            } else {
                vars_.try_emplace_with(*v, [&] { return Entry{term, UntypedParam{}}; });
            }
        }
    }

    const std::vector<std::pair<Symbol, Entry>>& vars() const { return vars_.entries(); }

private:
    // The last expression entered; a node of the rule being walked.
    const Ast<Expression>* context_ = nullptr;
    OrderedByFirstSeen<Entry> vars_;
};

// Occurrence counting, type names and the untyped-variable findings of one rule.
class ValidationVisitor : public zarn_ast::Visitor<ValidationVisitor> {
public:
    struct Occurrence {
        SourceInfo first; // where the variable first occurs
        std::size_t count = 0;
    };

    // `type_names`: the lower-case form of every declared type name -> that name (the same for every rule
    // of one pass, so it is built once per pass).
    ValidationVisitor(const kb::KnowledgeBase& kb,
                      const std::unordered_map<std::string, std::string>& type_names)
        : kb_(kb), type_names_(type_names) {}

    // One visitor serves every rule of a pass: this forgets the previous rule's findings.
    void clear() {
        // `vars_` is not reset here because `check_untyped` clears it before each use.
        occurrences_.clear();
        undeclared_.clear();
        untyped_.clear();
    }

    // Parameters are walked before the body, so a variable that is a parameter has its first
    // occurrence there. An exempt rule skips just the untyped-variable check; its occurrences and
    // type names are still examined.
    void visit_rule(const Rule& rule) {
        for (const auto& p : rule.params) {
            visit_param(p);
        }
        visit_expression(rule.body);
        if (!is_exempt(rule)) {
            check_untyped(rule);
        }
    }

    void visit_param(const Parameter& param) {
        visit_term(param.term);
        if (param.specializer) {
            check_type(*param.specializer);
        }
    }

    void visit_expression(const Ast<Expression>& expr) {
        if (const auto* m = std::get_if<Expression::Matches>(&expr->value)) {
            // The left side is a bare symbol and not a term, so it has to be counted by hand. A
            // parameter whose one other use is in a `matches` test thus reaches 2 and is not a
            // singleton.
            count(*m->left, m->left.source_info);
            check_type(m->right);
            return;
        }
        zarn_ast::visitor::walk_expression(*this, expr);
    }

    void visit_term(const Ast<Value>& term) {
        if (const auto* v = term->as_variable()) {
            count(*v, term.source_info);
        }
    }

    // Singleton errors ordered by position, then undeclared-type warnings, then untyped-variable warnings.
    void findings(Diagnostics& out) const {
        // Pointers into the entries stay valid because nothing is inserted while findings are
        // written.
        std::vector<const std::pair<Symbol, Occurrence>*> singletons;
        for (const auto& entry : occurrences_.entries()) {
            if (entry.second.count == 1) {
                singletons.push_back(&entry);
            }
        }
        // Variables with equal offsets, such as those without a span, keep the order in which they
        // were first seen.
        std::stable_sort(singletons.begin(), singletons.end(), [](const auto* a, const auto* b) {
            return start_offset(a->second.first) < start_offset(b->second.first);
        });
        for (const auto* s : singletons) {
            std::optional<std::string> suggestion;
            for (const auto& [other, _] : occurrences_.entries()) {
                // The first variable seen within two edits is taken, which need not be the nearest
                // one. For the singleton `actor`, a variable `action` qualifies at distance 2
                // (insert `i`, change `r` to `n`).
                if (other != s->first && text::levenshtein(other.view(), s->first.view()) < 3) {
                    suggestion = other.text();
                    break;
                }
            }
            out.emplace_back(ValidationError{ValidationError::SingletonVariable{
                text_at(s->second.first, s->first.text()), std::move(suggestion)}});
        }
        // Uses are not merged: an undeclared type named twice in a rule gives two warnings.
        for (const auto& t : undeclared_) {
            out.emplace_back(ValidationWarning{ValidationWarning::UndeclaredType{
                text_at(t.source_info, t->text()), kb_.suggest_type_name(t)}});
        }
        for (const auto& [var, suggestion] : untyped_) {
            out.emplace_back(ValidationWarning{ValidationWarning::UntypedVariable{var, suggestion}});
        }
    }

private:
    // Both references are kept, not copied, so the knowledge base and the type map must outlive
    // the visitor.
    const kb::KnowledgeBase& kb_;
    const std::unordered_map<std::string, std::string>& type_names_;
    OrderedByFirstSeen<Occurrence> occurrences_;
    std::vector<Ast<Symbol>> undeclared_;
    std::vector<std::pair<Ast<std::string>, std::optional<Suggestion>>> untyped_;
    UntypedVars vars_;

    void count(Symbol var, const SourceInfo& at) {
        if (var.is_temporary_var()) {
            return;
        }
        // A new entry starts at 0 and is incremented right after, so the first occurrence gives 1.
        // Later ones raise the count but leave `first` as it was.
        auto [occ, _] = occurrences_.try_emplace_with(var, [&] { return Occurrence{at, 0}; });
        ++occ->count;
    }

    void check_type(const Ast<Symbol>& type) {
        if (!is_declared_type(kb_, type->view())) {
            undeclared_.push_back(type);
        }
    }

    // The filename must equal this string exactly, so the same name behind a directory prefix does
    // not match. A rule without a span, source or filename is not exempt.
    static bool is_exempt(const Rule& rule) {
        const auto* span = rule.source_info.span();
        return span != nullptr && span->source && span->source->filename &&
               *span->source->filename == "default_allow.zarn";
    }

    void check_untyped(const Rule& rule) {
        // Guesses a type from the variable's name. Keys are lower-case but the variable is looked
        // up as written, so `user` finds a declared `User` while a variable `User` does not.
        // Declared types come first: with a type `Role` in the knowledge base, `role` yields
        // `Role` and not `String`.
        auto lookup = [&](Symbol var) -> std::optional<std::string> {
            if (auto it = type_names_.find(var.text()); it != type_names_.end()) {
                return it->second;
            }
            if (var == "role" || var == "action" || var == "permission") {
                return std::string("String");
            }
            return std::nullopt;
        };

        UntypedVars& vars = vars_;
        vars.clear();
        // Parameters go first, so a variable used in both places is recorded as a parameter and
        // gets the shorter edit, an annotation on the parameter itself.
        for (const auto& p : rule.params) {
            vars.visit_param(p);
        }
        vars.visit_expression(rule.body);

        for (const auto& [name, entry] : vars.vars()) {
            if (std::holds_alternative<UntypedVars::Typed>(entry.state)) {
                continue;
            }
            std::optional<Suggestion> suggestion;
            // When no type can be guessed the warning is still given, without a suggestion.
            if (auto type = lookup(name)) {
                const std::string title = fmt::format("Annotate with type {}", *type);
                if (std::holds_alternative<UntypedVars::UntypedParam>(entry.state)) {
                    const Parameter annotated{entry.node, Ast<Symbol>(entry.node.source_info, Symbol(*type))};
                    suggestion = Suggestion::replace(title, entry.node.source_info, to_zarn(annotated));
                } else {
                    const auto& context = std::get<UntypedVars::InContext>(entry.state).expr;
                    // Without a source position there is nowhere to put the edit, so the
                    // suggestion stays empty.
                    if (auto ctx = context.context()) {
                        const Expression matches{
                            Expression::Matches{Ast<Symbol>(entry.node.source_info, name),
                                                Ast<Symbol>(entry.node.source_info, Symbol(*type))}};
                        std::string edit = to_zarn(matches) + " and" + ctx->leading_whitespace();
                        // Start and end are both `ctx->left`, so the range is empty and the text
                        // is inserted in front of the expression without replacing any of it. The
                        // edit ends in "and" plus the expression's leading whitespace, which joins
                        // it to what follows.
                        suggestion = Suggestion::replace(
                            title, SourceInfo::parser(ctx->source, ctx->left, ctx->left), std::move(edit));
                    }
                }
            }
            untyped_.emplace_back(text_at(entry.node.source_info, name.text()), std::move(suggestion));
        }
    }
};

// Finds out cheaply whether `check_negation` is worth running. It descends through `and` and `or`
// and stops at the first `not`. An explicit stack keeps long bodies from using up the call stack.
bool contains_negation(const Expression& body) {
    std::vector<const Expression*> todo{&body};
    while (!todo.empty()) {
        const Expression* e = todo.back();
        todo.pop_back();
        if (std::holds_alternative<Expression::Not>(e->value)) {
            return true;
        }
        if (const auto* o = std::get_if<Expression::Or>(&e->value)) {
            todo.push_back(&*o->right);
            todo.push_back(&*o->left);
        } else if (const auto* a = std::get_if<Expression::And>(&e->value)) {
            todo.push_back(&*a->right);
            todo.push_back(&*a->left);
        }
    }
    return false;
}

// The negation check. Each alternative of a body (one choice in every `or`) uses a parameter variable
// positively (as a call argument outside `not`) and/or negatively (inside a `not`); a parameter is
// reported when some alternative uses it negatively only. Per variable, the set of (positive, negative)
// pairs that the alternatives reach fits in four bits, so alternatives are never enumerated.
constexpr std::size_t negation_depth_limit = 128;

using PairSet = std::uint8_t; // bit (2 * positive + negative)
// The four values are 1 for neither, 2 for negative only, 4 for positive only and 8 for both.
constexpr PairSet bit(bool positive, bool negative) {
    return static_cast<PairSet>(1U << (2 * positive + negative));
}
// This is not the empty set: it holds one alternative, in which the variable is not used. That
// makes it neutral in `conjunction`, whereas an empty set (0) would wipe out the other side.
constexpr PairSet nothing = bit(false, false);

// Each alternative of one side meets each of the other, and a bit's position is itself the two
// flags, so or-ing positions merges the uses. Positive only (4, position 2) with negative only (2,
// position 1) gives position 3, the value 8. If the first side may also leave the variable unused
// (5), the result is 2 | 8 = 10, which still contains a negative-only alternative.
PairSet conjunction(PairSet a, PairSet b) {
    PairSet out = 0;
    for (int x = 0; x < 4; ++x) {
        if ((a & (1U << x)) == 0) {
            continue;
        }
        for (int y = 0; y < 4; ++y) {
            if ((b & (1U << y)) != 0) {
                out |= static_cast<PairSet>(1U << (x | y));
            }
        }
    }
    return out;
}

std::vector<std::pair<Symbol, Ast<Value>>> parameter_variables(const Rule& rule) {
    std::map<Symbol, Ast<Value>> by_name; // ascending by name bytes; the last parameter wins
    for (const auto& p : rule.params) {
        if (const auto* v = p.term->as_variable()) {
            by_name.insert_or_assign(*v, p.term);
        }
    }
    return {by_name.begin(), by_name.end()};
}

void check_negation(const Rule& rule, Diagnostics& out) {
    const auto params = parameter_variables(rule);
    if (params.empty()) {
        return;
    }
    const std::size_t k = params.size();
    // Maps a variable to its index in `params`, the same index used in every result vector.
    std::unordered_map<Symbol, std::size_t> slot;
    for (std::size_t i = 0; i < k; ++i) {
        slot.emplace(params[i].first, i);
    }

    // Post-order over the body with an explicit stack; each finished node leaves one PairSet per variable.
    struct Frame {
        const Expression* expr;
        std::size_t depth;
        bool expanded;
    };
    std::vector<Frame> todo{{&*rule.body, 0, false}};
    std::vector<std::vector<PairSet>> results;
    bool depth_exceeded = false;
    while (!todo.empty()) {
        Frame f = todo.back();
        todo.pop_back();
        const Expression& e = *f.expr;
        // Depths up to 128 are analysed. A deeper node is treated as using no parameter, but it
        // must still leave a result, because its parent pops one for each child.
        if (f.depth > negation_depth_limit) {
            depth_exceeded = true;
            results.emplace_back(k, nothing);
            continue;
        }
        const auto* o = std::get_if<Expression::Or>(&e.value);
        const auto* a = std::get_if<Expression::And>(&e.value);
        const auto* n = std::get_if<Expression::Not>(&e.value);
        if (!f.expanded && (o != nullptr || a != nullptr || n != nullptr)) {
            // The node goes back on the stack beneath its children, so it is met again once their
            // results are ready.
            todo.push_back({f.expr, f.depth, true});
            // An `and` does not add to the depth, so a long chain of conditions stays within the
            // limit; an `or` or a `not` adds one.
            const std::size_t child_depth = a != nullptr ? f.depth : f.depth + 1;
            if (n != nullptr) {
                todo.push_back({&*n->operand, child_depth, false});
            } else {
                const auto& right = o != nullptr ? o->right : a->right;
                const auto& left = o != nullptr ? o->left : a->left;
                // Right is pushed first so that left is finished first. Its result then lies
                // beneath the right one, which is why the two are popped in the order right, left.
                todo.push_back({&*right, child_depth, false});
                todo.push_back({&*left, child_depth, false});
            }
            continue;
        }
        // Expressions that are neither operators nor calls keep this default, so a `matches` test
        // counts as neither a positive nor a negative use.
        std::vector<PairSet> r(k, nothing);
        if (n != nullptr) {
            const auto inner = std::move(results.back());
            results.pop_back();
            for (std::size_t i = 0; i < k; ++i) {
                // Any use inside the `not`, in any alternative, becomes a single negative use: 4
                // turns into 2, and so does 5. A second `not` around it leaves 2 as it is, so
                // double negation does not make a use positive.
                const bool used = (inner[i] & ~nothing) != 0;
                r[i] = used ? bit(false, true) : nothing;
            }
            if (log::enabled(log::Level::Trace, kTarget)) {
                log::trace(kTarget, "inner negation validation expr={}", to_zarn(*n->operand));
            }
        } else if (o != nullptr || a != nullptr) {
            const auto right = std::move(results.back());
            results.pop_back();
            const auto left = std::move(results.back());
            results.pop_back();
            for (std::size_t i = 0; i < k; ++i) {
                // An `or` keeps the alternatives of both sides apart, while an `and` merges them.
                // With x positive on the left and negated on the right, `or` gives 4 | 2 = 6,
                // which is reported, and `and` gives 8, which is not.
                r[i] =
                    o != nullptr ? static_cast<PairSet>(left[i] | right[i]) : conjunction(left[i], right[i]);
            }
            if (o != nullptr && log::enabled(log::Level::Trace, kTarget)) {
                log::trace(kTarget, "left negation validation left={}", to_zarn(*o->left));
                log::trace(kTarget, "right negation validation right={}", to_zarn(*o->right));
            }
        } else if (const auto* call = e.as_call()) {
            for (const auto& arg : call->args) {
                // An argument counts when it is itself a parameter variable; other arguments are
                // not searched for variables inside them.
                if (const auto* v = arg->as_variable()) {
                    if (auto it = slot.find(*v); it != slot.end()) {
                        r[it->second] = bit(true, false);
                    }
                }
            }
        }
        results.push_back(std::move(r));
    }
    if (depth_exceeded) {
        log::error(kTarget, "Negation validation depth exceeded");
    }
    if (log::enabled(log::Level::Trace, kTarget)) {
        log::trace(kTarget, "Negation validation rule={}", rule.name.view());
    }
    // Every parent has consumed its children's results, so the one left belongs to the whole body.
    const auto& root = results.back();
    for (std::size_t i = 0; i < k; ++i) {
        // One negative-only alternative is enough, even when others use the variable positively.
        // Errors follow the order of `params`, ascending by name.
        if ((root[i] & bit(false, true)) != 0) {
            const auto& node = params[i].second;
            out.emplace_back(ValidationError{ValidationError::VariableUsedNegativelyButNotPositively{
                text_at(node.source_info, params[i].first.text())}});
        }
    }
}

} // namespace

Diagnostics validate_rules(const kb::KnowledgeBase& kb) {
    // Names in ascending order: of two names with the same lower-case form, the later one stays.
    std::unordered_map<std::string, std::string> type_names;
    for (const auto& [name, _] : kb.resource_blocks) {
        type_names.insert_or_assign(text::to_lower(name), name);
    }
    Diagnostics out;
    ValidationVisitor visitor(kb, type_names);
    for (const auto& rule : kb.rules.definitions) {
        // Must come before the walk, or occurrences from the previous rule would be added to this
        // one and hide its singletons.
        visitor.clear();
        visitor.visit_rule(*rule);
        visitor.findings(out);
        // Without a `not` no negative use can arise, so skipping the analysis loses nothing.
        if (contains_negation(*rule->body)) {
            check_negation(*rule, out);
        }
    }
    return out;
}

} // namespace zarn_core::validations

// The knowledge base itself: the built-in blocks, the predicates that test facts include, registered
// tests.

#include <fmt/format.h>

#include "builders.hpp"
#include "qe/compile_cache.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

namespace {

using builders::overloaded;
using builders::text_at;
using error::ValidationError;

// Built-in names come from no policy text, so they carry the temporary-variable source info in
// place of a real position.
Ast<Symbol> builtin_name(std::string_view name) {
    return Ast<Symbol>(SourceInfo::temporary_variable(), Symbol(name));
}

} // namespace

// The selection only ever widens. A list of names grows by one, and all-except-allow becomes all
// when `allow` itself is added; in the remaining cases the name is already covered.
void IncludeFacts::insert(const std::string& name) {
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

// The three shared objects start out empty but not null, so they can be dereferenced before
// anything has been compiled.
KnowledgeBase::KnowledgeBase()
    : compiled_rules(std::make_shared<const qe::CompiledRules>()),
      static_rules(std::make_shared<const std::set<RuleId>>()),
      static_facts(std::make_shared<const qe::StaticFacts>()) {
    ResourceBlock actor(builtin_name("Actor"));
    ResourceBlock resource(builtin_name("Resource"));
    ResourceBlock global(builtin_name("global"));
    // Has to run before `resource` is moved into the map below, as it reads that block's name. The
    // `Resource` block must also be present, because resolving `extends` reports an error for a
    // name without a block.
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

// Narrows the rules in two steps, first by the call's name, then by whether its arguments fit the
// parameters. A name without rules gives an empty result, not an error. The returned pointers
// refer to rules held in `rules`, so they should not be kept across changes to it.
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

// Widens `include_facts` so that it covers every predicate the test's facts use. A test with an
// `allow` fact, for example, turns all-except-allow into all. The facts are read before the test
// is moved into `tests`.
void KnowledgeBase::register_test(Ast<test_block::LoadedTest> test) {
    for (const auto& fact : test->facts) {
        include_facts.insert(fact->predicate.text());
    }
    tests.push_back(std::move(test));
}

// The given names and the three fixed ones are included even if rules define them. Other
// predicates the policy uses are added only when no rule has that name: a used `is_banned` without
// a rule is included, but leaves the result once a rule defines it.
std::unordered_set<std::string>
KnowledgeBase::fact_predicates(const std::unordered_set<std::string>& names) const {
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

// Records the signature as a use of the predicate, which lets check_type accept matching facts
// even if no rule mentions it. The text built here, such as `owns(User, Doc)`, serves as the
// recorded use, the key in `declarations` and the text in the error.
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
    // Refused before `use_types` or `declarations` is touched, so a failed declaration leaves both
    // unchanged.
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
    // `type_names` is passed without a move, so it is still intact for the assignment below when
    // the key already exists. A repeated declaration thus replaces the stored value and is not an
    // error.
    auto [it, inserted] = declarations.try_emplace(text, name.text(), type_names);
    if (!inserted) {
        it->second = {name.text(), std::move(type_names)};
    }
    return {};
}

} // namespace zarn_core::kb

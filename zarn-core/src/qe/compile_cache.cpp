#include "compile_cache.hpp"

#include <charconv>

#include "../builders.hpp"
#include "zarn_core/qe/compiler.hpp"

namespace zarn_core::qe::compiler {

namespace {

void append_number(std::string& key, std::int64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    key.append(buf, end);
}

// A text with its length in front, so that no text can read as the end of another.
void append_text(std::string& key, std::string_view text) {
    append_number(key, static_cast<std::int64_t>(text.size()));
    key += ':';
    key += text;
}

void append_shape(std::string& key, const zarn_ast::Value& v) {
    const auto index = static_cast<char>('0' + v.value.index());
    std::visit(builders::overloaded{
                   [&](const zarn_ast::Symbol&) { key += 'v'; },
                   [&](const zarn_ast::terms::CurrentUnixTime&) { key += 't'; },
                   [&](const zarn_ast::Numeric& n) {
                       key += index;
                       append_number(key, n.value);
                       key += ';';
                   },
                   [&](bool b) {
                       key += index;
                       key += b ? "1;" : "0;";
                   },
                   [&](const std::string& text) {
                       key += index;
                       append_text(key, text);
                   },
                   [&](const zarn_ast::LiteralValue& l) {
                       key += index;
                       append_text(key, l.tag.view());
                       append_text(key, l.id);
                   },
               },
               v.value);
}

void write_shape_key(std::string& key, const zarn_ast::Call& call) {
    key.clear();
    append_text(key, call.name.view());
    key += '|';
    for (const auto& a : call.args) {
        append_shape(key, *a);
    }
}

} // namespace

std::string call_shape_key(const zarn_ast::Call& call) {
    std::string key;
    write_shape_key(key, call);
    return key;
}

CompileCache::CompileCache(const ResourceBlocks& blocks, const kb::Rules& rules)
    : rules_(rules), static_(rules.definitions.size(), false), params_(rules.definitions.size()),
      extended_by_(kb::extended_by_index(blocks)) {}

const CompileCache::Params& CompileCache::params(RuleId id, const zarn_ast::Rule& rule) {
    if (id >= params_.size())
        params_.resize(id + 1);
    auto& slot = params_[id];
    if (!slot) {
        slot.emplace();
        slot->reserve(rule.params.size());
        for (const auto& p : rule.params)
            slot->push_back(p.term->is_variable() ? std::nullopt : std::optional<Val>(ground_value(*p.term)));
    }
    return *slot;
}

void CompileCache::mark_static(RuleId id) {
    if (id >= static_.size() || static_[id])
        return;
    static_[id] = true;
    ++static_generation_[rules_.get(id).name.text()];
}

CompileCache::Shape& CompileCache::shape(const zarn_ast::Call& call) {
    write_shape_key(key_, call);
    auto it = shapes_.find(key_);
    if (it != shapes_.end())
        return it->second;
    Shape made;
    if (auto named = rules_.by_name.find(call.name); named != rules_.by_name.end()) {
        for (RuleId id : named->second) {
            const zarn_ast::Rule& rule = rules_.get(id);
            if (!kb::call_args_fit_rule_params(call, rule))
                continue;
            made.fitting.push_back(id);
            if (rule.is_default_allow)
                made.copied_in.push_back(id);
        }
    }
    made.generation = ~std::uint64_t{0};
    return shapes_.emplace(key_, std::move(made)).first->second;
}

bool CompileCache::reaches_compiled_rule(const zarn_ast::Call& call) {
    return reaches_compiled_rule(shape(call));
}

bool CompileCache::reaches_compiled_rule(Shape& s) {
    while (s.first_compiled < s.fitting.size()) {
        const RuleId id = s.fitting[s.first_compiled];
        if (!is_static(id) && !rules_.get(id).is_default_allow)
            return true;
        ++s.first_compiled;
    }
    return false;
}

CompileCache::CallRules CompileCache::call_rules(const zarn_ast::Call& call) {
    static const goals::RuleAlternatives none = std::make_shared<const std::vector<goals::RuleAlternative>>();
    // Once every definition of the shape is static, the list is empty for good: no need to make it again
    // each time another definition of that name becomes static.
    Shape& s = shape(call);
    if (!reaches_compiled_rule(s))
        return CallRules{none, &s.copied_in};
    std::uint64_t generation = 0;
    if (auto g = static_generation_.find(call.name.text()); g != static_generation_.end())
        generation = g->second;
    if (s.generation != generation) {
        auto compiled = std::make_shared<std::vector<goals::RuleAlternative>>();
        for (RuleId id : s.fitting) {
            const zarn_ast::Rule& rule = rules_.get(id);
            if (rule.is_default_allow || is_static(id))
                continue;
            goals::RuleAlternative alt{id, rule.source_info, {}, {}};
            const Params& ps = params(id, rule);
            for (std::size_t i = 0; i < ps.size() && i < call.args.size(); ++i) {
                if (ps[i])
                    alt.ground.emplace_back(i, *ps[i]);
                else
                    alt.passed.push_back(i);
            }
            compiled->push_back(std::move(alt));
        }
        s.compiled = std::move(compiled);
        s.generation = generation;
    }
    return CallRules{s.compiled, &s.copied_in};
}

const std::vector<std::string>& CompileCache::types_of(std::string_view written) {
    auto it = types_.find(std::string(written));
    if (it == types_.end()) {
        auto set = kb::types_of(extended_by_, written);
        it = types_.emplace(std::string(written), std::vector<std::string>(set.begin(), set.end())).first;
    }
    return it->second;
}

} // namespace zarn_core::qe::compiler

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

} // namespace

std::string call_shape_key(const zarn_ast::Call& call) {
    std::string key;
    key.reserve(32);
    append_text(key, call.name.view());
    key += '|';
    for (const auto& a : call.args) {
        append_shape(key, *a);
    }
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

const std::vector<RuleId>& CompileCache::fitting_rules(const zarn_ast::Call& call) {
    auto [slot, inserted] = by_shape_.try_emplace(call_shape_key(call));
    if (inserted) {
        if (auto it = rules_.by_name.find(call.name); it != rules_.by_name.end()) {
            for (RuleId id : it->second) {
                if (kb::call_args_fit_rule_params(call, rules_.get(id))) {
                    slot->second.push_back(id);
                }
            }
        }
    }
    return slot->second;
}

void CompileCache::mark_static(RuleId id) {
    if (id >= static_.size() || static_[id])
        return;
    static_[id] = true;
    ++static_generation_[rules_.get(id).name.text()];
}

const CompileCache::CallRules& CompileCache::call_rules(const zarn_ast::Call& call) {
    std::string key = call_shape_key(call);
    std::uint64_t generation = 0;
    if (auto g = static_generation_.find(call.name.text()); g != static_generation_.end())
        generation = g->second;
    if (auto it = call_rules_.find(key); it != call_rules_.end() && it->second.generation == generation)
        return it->second;
    auto compiled = std::make_shared<std::vector<goals::RuleAlternative>>();
    CallRules made;
    made.generation = generation;
    for (RuleId id : fitting_rules(call)) {
        const zarn_ast::Rule& rule = rules_.get(id);
        if (rule.is_default_allow) {
            made.copied_in.push_back(id);
            continue;
        }
        if (is_static(id))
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
    made.compiled = std::move(compiled);
    auto& slot = call_rules_[std::move(key)];
    slot = std::move(made);
    return slot;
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

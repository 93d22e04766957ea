#include "compile_cache.hpp"

#include <fmt/format.h>

#include "../builders.hpp"
#include "zarn_core/qe/compiler.hpp"

namespace zarn_core::qe::compiler {

namespace {

void append_shape(std::string& key, const zarn_ast::Value& v) {
    const auto index = static_cast<char>('0' + v.value.index());
    std::visit(builders::overloaded{
                   [&](const zarn_ast::Symbol&) { key += 'v'; },
                   [&](const zarn_ast::terms::CurrentUnixTime&) { key += 't'; },
                   [&](const zarn_ast::Numeric& n) { key += fmt::format("{}{};", index, n.value); },
                   [&](bool b) { key += fmt::format("{}{};", index, b ? 1 : 0); },
                   [&](const std::string& text) { key += fmt::format("{}{}:{}", index, text.size(), text); },
                   [&](const zarn_ast::LiteralValue& l) {
                       key += fmt::format("{}{}:{}{}:{}", index, l.tag.view().size(), l.tag.view(),
                                          l.id.size(), l.id);
                   },
               },
               v.value);
}

} // namespace

std::string call_shape_key(const zarn_ast::Call& call) {
    std::string key = fmt::format("{}:{}|", call.name.view().size(), call.name.view());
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

const std::vector<std::string>& CompileCache::types_of(std::string_view written) {
    auto it = types_.find(std::string(written));
    if (it == types_.end()) {
        auto set = kb::types_of(extended_by_, written);
        it = types_.emplace(std::string(written), std::vector<std::string>(set.begin(), set.end())).first;
    }
    return it->second;
}

} // namespace zarn_core::qe::compiler

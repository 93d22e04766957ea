#pragma once

// Helpers for tests that load small policies.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/position.hpp"
#include "zarn_core/zarn.hpp"

namespace load_test {

// A diagnostic as "message @ line:column" (1-based; no position for diagnostics without context).
inline std::string brief(const zarn_core::Diagnostic& d) {
    std::string out = d.message();
    if (auto ctx = d.get_context()) {
        auto [row, col] = zarn_ast::lexer::loc_to_pos(ctx->source->src, ctx->left);
        out += fmt::format(" @ {}:{}", row + 1, col + 1);
    }
    return out;
}

inline std::vector<zarn_ast::Source> sources(const std::vector<std::string>& texts) {
    std::vector<zarn_ast::Source> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out.push_back(
            zarn_ast::Source{texts[i], texts.size() == 1 ? "policy.zarn" : fmt::format("p{}.zarn", i)});
    }
    return out;
}

inline std::vector<std::string> load(zarn_core::Zarn& zarn, const std::vector<std::string>& texts,
                                     zarn_core::zarn::LoadFacts facts = zarn_core::zarn::LoadFacts::Used) {
    std::vector<std::string> out;
    for (const auto& d : zarn.diagnostic_load(sources(texts), facts)) {
        out.push_back(brief(d));
    }
    return out;
}

inline std::vector<std::string> load(const std::string& text) {
    zarn_core::Zarn zarn;
    return load(zarn, {text});
}

// The policy text of every rule named `name` in the facade's knowledge base, in insertion order.
inline std::vector<std::string> rules_named(const zarn_core::Zarn& zarn, std::string_view name) {
    return zarn.with_kb([&](const zarn_core::KnowledgeBase& kb) {
        std::vector<std::string> out;
        for (const auto& r : kb.rules.definitions) {
            if (r->name == name) {
                out.push_back(zarn_ast::formatting::to_zarn(*r));
            }
        }
        return out;
    });
}

} // namespace load_test

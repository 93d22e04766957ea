// Resolving each resource block's inheritance (declarations merged along `extends`, cycles refused), then
// rewriting the blocks' shorthand rules into ordinary rules.

#include <algorithm>

#include <fmt/format.h>

#include "builders.hpp"
#include "kb/invariant.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

namespace {

using builders::text_at;
using error::ValidationError;
using resource_block::BlockDeclaration;

std::vector<Ast<std::string>> names_as_text(const std::vector<Ast<Symbol>>& names) {
    std::vector<Ast<std::string>> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        out.push_back(text_at(n.source_info, n->text()));
    }
    return out;
}

} // namespace

namespace {

// A block's inheritance, resolved: its declarations with the inherited ones merged in (the block's own
// map stands for them while nothing is inherited, so most blocks are not copied) and its ancestors.
struct Inherited {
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
    struct Pop {
        std::vector<Ast<Symbol>>& path;
        ~Pop() { path.pop_back(); }
    } pop{path};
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
    std::vector<Ast<Symbol>> path = chain;
    auto r = inherit(resource_blocks, name, path, visited);
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    if (!*r) {
        return ResolvedBlock{};
    }
    ResourceBlock copy = *(*r)->block;
    if ((*r)->merged) {
        copy.declarations = std::move(*(*r)->merged);
    }
    copy.ancestors = std::move((*r)->ancestors);
    return ResolvedBlock{std::move(copy)};
}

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
        block.rewrite_rules_into(resource_blocks, pending, result);
    }
    rules.insert_defs(std::move(pending));
    return result;
}

} // namespace zarn_core::kb

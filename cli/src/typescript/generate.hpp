#pragma once

// TypeScript declarations from a loaded policy: the roles, permissions and relations of each resource
// block as a constant, and the facts and queries the policy can use as unions of tuple types.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/resource_block_metadata.hpp"
#include "commands/family.hpp"
#include "zarn_core/qe/signatures.hpp"
#include "zarn_core/zarn.hpp"

namespace cli::typescript {

struct Kinds {
    bool facts = false;
    bool queries = false;
    bool resources = false;
};

struct Resource {
    std::string name;
    api::ResourceBlockData data;
};

// A TypeScript string literal: quotes, backslashes, line breaks and tabs escaped, and any other control or
// invisible character as \u{hex}, so that no name can end the literal or hide in it.
std::string quoted(std::string_view text);

// The most general signatures of each predicate, ordered by name, then by parameters, of a list in order
// and without repeats (`zarn_core::qe::SignatureList`).
std::vector<zarn_core::qe::Signature> most_general(std::span<const zarn_core::qe::Signature> signatures);

// The whole module text, without the final extra newline. The signatures are in order and without repeats;
// `resources` are in name order and hold neither the Actor nor the Resource block.
std::string render_module(std::span<const zarn_core::qe::Signature> facts,
                          std::span<const zarn_core::qe::Signature> queries,
                          const std::vector<Resource>& resources, Kinds kinds,
                          std::span<const std::string> files);

// Collects what the kinds ask for from the policy and prints the module on standard output. A failure to
// extract the signatures comes back as the command's failure.
commands::Outcome generate(const zarn_core::Zarn& zarn, Kinds kinds, std::span<const std::string> files);

} // namespace cli::typescript

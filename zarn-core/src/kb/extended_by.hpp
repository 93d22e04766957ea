#pragma once
// The reverse of the resource blocks' `extends` lists, built once where many type names are expanded.

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

// For each type name, the blocks that name it in their `extends` list, in block order. Views into the
// blocks: valid while they are unchanged.
using ExtendedBy = std::unordered_map<std::string_view, std::vector<std::string_view>>;

ExtendedBy extended_by_index(const ResourceBlocks& blocks);

// `types_of` with the reverse index already built.
std::set<std::string> types_of(const ExtendedBy& extended_by, std::string_view name);

} // namespace zarn_core::kb

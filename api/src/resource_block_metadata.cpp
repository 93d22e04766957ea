#include "api/resource_block_metadata.hpp"

#include "zarn_core/resource_block.hpp"

namespace api {

ResourceBlockData ResourceBlockData::from(const zarn_core::resource_block::ResourceBlock& block) {
    ResourceBlockData data;
    // The declarations are ordered by name, so the lists come out sorted.
    for (const auto& [name, declaration] : block.declarations) {
        if (declaration->is_role())
            data.roles.push_back(name);
        else if (declaration->is_permission())
            data.permissions.push_back(name);
        else if (const auto* relation = declaration->as_relation())
            data.relations.emplace(name, relation->type);
    }
    return data;
}

} // namespace api

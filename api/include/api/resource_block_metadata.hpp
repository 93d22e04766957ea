#pragma once

// What type generation prints of one resource block: the names of its roles
// and permissions, and each relation with the type it points to.

#include <map>
#include <string>
#include <vector>

namespace zarn_core::resource_block {
class ResourceBlock;
}

namespace api {

struct ResourceBlockData {
    // Both lists are in ascending (bytewise) order of the names.
    std::vector<std::string> roles;
    std::vector<std::string> permissions;
    // Relation name to the related type's name.
    std::map<std::string, std::string> relations;

    // Reads the block's declarations; the block is left unchanged.
    static ResourceBlockData from(const zarn_core::resource_block::ResourceBlock& block);

    friend bool operator==(const ResourceBlockData&, const ResourceBlockData&) = default;
};

} // namespace api

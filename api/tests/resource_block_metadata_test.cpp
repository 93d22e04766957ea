/*
 * Checks that the conversion from a resource block to plain metadata sorts declarations into
 * roles, permissions or relations by their kind.
 */
#include "api/resource_block_metadata.hpp"

#include <gtest/gtest.h>

#include "zarn_core/resource_block.hpp"

namespace {

using zarn_core::resource_block::BlockDeclaration;
using zarn_core::resource_block::ResourceBlock;

ResourceBlock block(std::vector<std::pair<std::string, BlockDeclaration>> declarations) {
    ResourceBlock b(zarn_ast::Ast<zarn_ast::Symbol>({}, zarn_ast::Symbol("Repository")));
    for (auto& [name, declaration] : declarations)
        b.declarations.emplace(name, zarn_ast::Ast<BlockDeclaration>({}, declaration));
    return b;
}

TEST(ResourceBlockData, FromDeclarations) {
    // The block is named "Repository", yet it equals a default-built result, so the block's own
    // name does not show up in the metadata.
    EXPECT_EQ(api::ResourceBlockData::from(block({})), api::ResourceBlockData{});

    // "viewer" is given before "admin" but expected after it: the names come out in alphabetical
    // order, not in the order given.
    const auto roles = api::ResourceBlockData::from(block({{"viewer", {BlockDeclaration::Role{}}},
                                                           {"admin", {BlockDeclaration::Role{}}},
                                                           {"read", {BlockDeclaration::Permission{}}}}));
    EXPECT_EQ(roles.roles, (std::vector<std::string>{"admin", "viewer"}));
    EXPECT_EQ(roles.permissions, std::vector<std::string>{"read"});
    EXPECT_TRUE(roles.relations.empty());

    const auto relation =
        api::ResourceBlockData::from(block({{"parent", {BlockDeclaration::Relation{"Organization"}}}}));
    EXPECT_TRUE(relation.roles.empty());
    EXPECT_TRUE(relation.permissions.empty());
    EXPECT_EQ(relation.relations, (std::map<std::string, std::string>{{"parent", "Organization"}}));
}

} // namespace

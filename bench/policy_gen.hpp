// A generated policy of a given size: many resource blocks with roles, permissions, relations and
// shorthand rules, plus plain rules and facts, so that every part of the front end does real work.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/core.h>

namespace bench {

inline std::string generate_policy(std::size_t target_bytes) {
    std::string out;
    out.reserve(target_bytes + 4096);
    out += "actor User {}\n\n";
    for (std::size_t i = 0; out.size() < target_bytes; ++i) {
        // Parents form a binary tree of types, so inheritance stays a few levels deep.
        std::string parent = i == 0 ? "Root" : fmt::format("Resource{}", (i - 1) / 2);
        if (i == 0)
            out += "resource Root {\n    roles = [\"viewer\"];\n}\n\n";
        out += fmt::format(
            "# block {0}\n"
            "resource Resource{0} {{\n"
            "    roles = [\"viewer\", \"editor\", \"owner\"];\n"
            "    permissions = [\"read\", \"write\", \"delete\", \"share\"];\n"
            "    relations = {{ parent: {1}, creator: User }};\n"
            "\n"
            "    \"viewer\" if \"editor\";\n"
            "    \"editor\" if \"owner\";\n"
            "    \"viewer\" if \"viewer\" on \"parent\";\n"
            "    \"owner\" if \"creator\";\n"
            "    \"read\" if \"viewer\";\n"
            "    \"write\" if \"editor\" or \"owner\";\n"
            "    \"delete\" if \"owner\";\n"
            "    \"share\" if \"owner\" and \"editor\";\n"
            "}}\n\n"
            "is_public_{0}(r: Resource{0}) if has_attribute(r, \"public\", true) and not has_attribute(r, "
            "\"archived\", true);\n"
            "limit_{0}(x: Integer) if x in [1, 2, 3, {0}] and x > 0 and x != 7;\n"
            "test fixture f{0} {{ has_relation(Resource{0}{{\"a{0}\"}}, \"parent\", {1}{{\"p\"}}); }}\n\n",
            i, parent);
    }
    return out;
}

} // namespace bench

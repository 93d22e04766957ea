// The policy-preview manifest reader: any YAML text reads to a manifest or fails with an error text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "policy_preview/manifest_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace manifest = cli::policy_preview::manifest_parser;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = manifest::read_manifest(text);
    if (!read)
        return 0;
    if (auto problem = manifest::check_names(*read))
        (void)manifest::message(*problem);
    for (const auto& entry : read->queries)
        (void)manifest::query_type(entry.query);
    return 0;
}

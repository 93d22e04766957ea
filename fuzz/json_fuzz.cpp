// The project's JSON reader: value trees, buffered content and a record, from any bytes; a tree that
// parses is written again and read back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "api/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto tree = api::json::parse_tree(text)) {
        const std::string compact = api::json::dump(*tree);
        (void)api::json::dump(*tree, true);
        // What the writer wrote, the reader reads.
        if (!api::json::parse_tree(compact))
            std::abort();
    }
    (void)api::json::parse(text, false);
    (void)api::json::from_bytes<std::vector<api::Policy>>(text);
    return 0;
}

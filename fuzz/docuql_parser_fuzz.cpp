// Reads arbitrary text as one YAML value and hands it to the document-query parser and its checks.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data_bindings/yaml.hpp"
#include "docuql/docuql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = data_bindings::yaml::read_document<docuql::YamlValue>(
        text, [](data_bindings::yaml::Reader& r, std::size_t root) { return r.value(root, {}); });
    if (!value)
        return 0;
    auto node = docuql::parse_node(*value);
    if (!node)
        return 0;
    auto wrapper = docuql::DocuQLWrapper::make(std::move(*node));
    if (!wrapper)
        return 0;
    for (std::uint64_t n = 0; n < 4; ++n)
        (void)wrapper->validate_variables(n);
    (void)wrapper->validate_singleton_lists();
    return 0;
}

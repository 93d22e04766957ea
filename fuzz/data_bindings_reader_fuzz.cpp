// Feeds arbitrary text to both configuration readers and to the conversion and filter checks that
// local authorization runs. Any input must end in a configuration or an error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data_bindings/config.hpp"
#include "data_bindings/data_bindings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lenient = data_bindings::config::ConfigFile::from_yaml(text);
    if (!lenient)
        (void)lenient.error().to_string();
    auto strict = data_bindings::config::ConfigFile::from_yaml_strict(text);
    if (!strict)
        (void)strict.error().to_string();
    auto filter = data_bindings::DataBindingConfig::from_yaml_for_filter(text);
    if (!filter)
        (void)filter.error().to_string();
    return 0;
}

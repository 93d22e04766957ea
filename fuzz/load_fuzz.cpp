// The whole offline load: size check, parse, checks, load and compilation of the rules, and the display of
// every error and warning it reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/requests.hpp"
#include "api/validation.hpp"
#include "feature_flags/feature_flags.hpp"
#include "zarn_core/diagnostic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<api::Policy> policies;
    policies.push_back(api::Policy{"fuzz.zarn", std::string(reinterpret_cast<const char*>(data), size)});
    auto result = api::validation::validate_sources(std::move(policies), feature_flags::FlagDecisions{});
    zarn_core::DiagnosticPrinter printer;
    if (!result) {
        for (const auto& e : result.error())
            (void)e.to_string(printer);
        return 0;
    }
    for (const auto& w : result->warnings)
        (void)printer.to_string(w);
    return 0;
}

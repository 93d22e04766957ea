#pragma once

// The closed value sets that subcommand options take.

#include <optional>
#include <string_view>
#include <vector>

#include "args/grammar.hpp"

namespace cli {

enum class PreviewFormat { Unified, Pretty };
enum class TypeLanguage { Typescript };
enum class GenerateTypesInclude { Facts, Queries, Resources };

std::string_view to_string(PreviewFormat v);
std::string_view to_string(TypeLanguage v);
std::string_view to_string(GenerateTypesInclude v);

// Exact, case-sensitive lookups by value name.
std::optional<PreviewFormat> preview_format_from(std::string_view name);
std::optional<TypeLanguage> type_language_from(std::string_view name);
std::optional<GenerateTypesInclude> generate_types_include_from(std::string_view name);

// The values with their help, in declaration order, for the grammar.
std::vector<args::PossibleValue> preview_format_values();
std::vector<args::PossibleValue> type_language_values();
std::vector<args::PossibleValue> generate_types_include_values();

} // namespace cli

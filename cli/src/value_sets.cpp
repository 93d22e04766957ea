/*
 * Ties each option enum to a table of names and help texts in the enumerators' order, so that an
 * enumerator's number is its row index. Printing indexes the table, parsing searches it and casts
 * the row number back, and the grammar's value list is built from the same rows, so the three
 * agree on every name.
 */
#include "value_sets.hpp"

#include <array>
#include <string>
#include <utility>

namespace cli {

namespace {

struct Named {
    std::string_view name;
    std::string_view help;
};

// Rows must keep the order of the enum: swapping them would still compile, but Unified, number 0,
// would print and parse as "pretty".
constexpr std::array<Named, 2> kPreviewFormats = {{
    {"unified", "Unified diff format (similar to `git diff`` output)"},
    {"pretty", "Pretty-printed diff format"},
}};
constexpr std::array<Named, 1> kTypeLanguages = {{{"typescript", ""}}};
constexpr std::array<Named, 3> kGenerateTypesIncludes = {{
    {"facts", "Derived possible facts"},
    {"queries", "Derived possible queries"},
    {"resources", "Resource block metadata (e.g. roles, relations, etc.)"},
}};

// Gives the matching row's index as the enumerator: "queries" is found at index 1, which is
// GenerateTypesInclude::Queries. An unknown name gives nullopt.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<Named, N>& table, std::string_view n) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].name == n)
            return static_cast<E>(i);
    return std::nullopt;
}

template <std::size_t N> std::vector<args::PossibleValue> possible(const std::array<Named, N>& table) {
    std::vector<args::PossibleValue> out;
    for (const Named& n : table)
        out.push_back({std::string(n.name), std::string(n.help)});
    return out;
}

} // namespace

// The index is unchecked, so v must be a declared enumerator.
std::string_view to_string(PreviewFormat v) {
    return kPreviewFormats[std::to_underlying(v)].name;
}
std::string_view to_string(TypeLanguage v) {
    return kTypeLanguages[std::to_underlying(v)].name;
}
std::string_view to_string(GenerateTypesInclude v) {
    return kGenerateTypesIncludes[std::to_underlying(v)].name;
}

std::optional<PreviewFormat> preview_format_from(std::string_view n) {
    return lookup<PreviewFormat>(kPreviewFormats, n);
}
std::optional<TypeLanguage> type_language_from(std::string_view n) {
    return lookup<TypeLanguage>(kTypeLanguages, n);
}
std::optional<GenerateTypesInclude> generate_types_include_from(std::string_view n) {
    return lookup<GenerateTypesInclude>(kGenerateTypesIncludes, n);
}

std::vector<args::PossibleValue> preview_format_values() {
    return possible(kPreviewFormats);
}
std::vector<args::PossibleValue> type_language_values() {
    return possible(kTypeLanguages);
}
std::vector<args::PossibleValue> generate_types_include_values() {
    return possible(kGenerateTypesIncludes);
}

} // namespace cli

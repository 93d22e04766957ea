#pragma once

// A YAML value as the configuration reader keeps it for document queries: scalars resolved (null,
// booleans, numbers, strings), sequences, mappings in the order of the file (keys are values too),
// and tagged values. Aliases are already replaced by copies of the nodes they name.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace docuql {

struct YamlValue {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Sequence, Mapping, Tagged };
    enum class NumberKind : std::uint8_t { Unsigned, Signed, Float };

    Kind kind = Kind::Null;
    bool boolean = false;
    NumberKind number_kind = NumberKind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    // Strings: the text. Tagged values: the tag.
    std::string text;
    // Sequences: the items. Tagged values: exactly one item, the tagged value.
    std::vector<YamlValue> items;
    std::vector<std::pair<YamlValue, YamlValue>> entries;

    // Declared here and defaulted below, once the type is complete: otherwise clang, with the standard
    // library of g++ 12, instantiates the pairs of `entries` while `YamlValue` is still incomplete.
    YamlValue();
    YamlValue(const YamlValue&);
    YamlValue(YamlValue&&) noexcept;
    YamlValue& operator=(const YamlValue&);
    YamlValue& operator=(YamlValue&&) noexcept;
    ~YamlValue();

    static YamlValue null() { return {}; }
    static YamlValue string(std::string s) {
        YamlValue v;
        v.kind = Kind::String;
        v.text = std::move(s);
        return v;
    }
    static YamlValue boolean_value(bool b) {
        YamlValue v;
        v.kind = Kind::Bool;
        v.boolean = b;
        return v;
    }

    // How the value is named in "invalid type" messages: "unit value", "boolean `true`",
    // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map", "enum".
    std::string unexpected() const;
};

inline YamlValue::YamlValue() = default;
inline YamlValue::YamlValue(const YamlValue&) = default;
inline YamlValue::YamlValue(YamlValue&&) noexcept = default;
inline YamlValue& YamlValue::operator=(const YamlValue&) = default;
inline YamlValue& YamlValue::operator=(YamlValue&&) noexcept = default;
inline YamlValue::~YamlValue() = default;

} // namespace docuql

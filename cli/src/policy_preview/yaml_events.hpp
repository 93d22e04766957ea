#pragma once

// One YAML document as a flat list of parse events, the form the manifest
// reader walks. Aliases are kept as events that point at the anchored node, so
// the reader decides how often it follows them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli::policy_preview::manifest_parser {

// A position in the text, both counted from 0.
struct YamlMark {
    std::size_t line = 0;
    std::size_t column = 0;
};

enum class YamlEventKind { Scalar, Alias, SequenceStart, SequenceEnd, MappingStart, MappingEnd };

struct YamlEvent {
    YamlEventKind kind = YamlEventKind::Scalar;
    YamlMark mark;
    // Scalars: true when written without quotes (and without the "!" tag).
    bool plain = true;
    // An explicit tag as resolved by the parser ("tag:yaml.org,2002:int", "!x"),
    // empty when the node has none.
    std::string tag;
    // Scalars: the text. An empty node is an empty plain scalar.
    std::string value;
    // Aliases: the index of the first event of the anchored node.
    std::size_t alias_target = 0;
};

struct YamlParseFailure {
    std::string message;
    YamlMark mark;
};

struct YamlDocument {
    std::vector<YamlEvent> events;
    // Set when the parser stopped inside the document; the events hold what
    // was read before that point.
    std::optional<YamlParseFailure> error;
};

struct YamlStream {
    // Absent when the text holds no document.
    std::optional<YamlDocument> first;
    // Whether a second document follows the first.
    bool more_documents = false;
    // A parse failure after the first document was complete.
    std::optional<YamlParseFailure> trailing_error;
};

// Reads the first document of `text` into events and looks whether another
// document follows. Never throws.
YamlStream load_yaml_events(std::string_view text);

} // namespace cli::policy_preview::manifest_parser

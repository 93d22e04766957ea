#pragma once

// The typed-record reader under every data-binding layout: one YAML document loaded into events
// (scalar style, tags, anchors and marks kept), and the routines that read records, maps, lists, texts,
// flags and free values from it. Records declare their keys (with second names), which are required,
// and whether unknown keys are refused or skipped. Messages carry the key path of the offending value
// and its position: "{path}: {message} at line L column C".
//
// Bounds: at most 128 nested mappings and sequences per value read ("recursion limit exceeded"), and a
// fixed budget of nodes reached through aliases ("repetition limit exceeded"), so that neither deep
// nesting nor an alias bomb can exhaust the stack or memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "docuql/yaml_value.hpp"

namespace data_bindings::yaml {

// Both counted from 0.
struct Mark {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct Event {
    enum class Kind : std::uint8_t { Scalar, Alias, SequenceStart, SequenceEnd, MappingStart, MappingEnd };
    Kind kind = Kind::Scalar;
    bool plain = true;     // scalars: written without quotes or block indicators
    std::uint32_t tag = 0; // index into Document::tags; 0 is "no tag"
    Mark mark;
    // Start events: the index of the matching end event. Aliases: the index of the anchored node.
    std::size_t link = 0;
    std::string value; // scalars
};

// A reader error. Until it is placed, `text` is the bare message; placing adds the path and position
// once (the innermost place wins).
struct Error {
    std::string text;
    bool placed = false;

    static Error bare(std::string message) { return {std::move(message), false}; }
    static Error final_text(std::string message) { return {std::move(message), true}; }
};

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

struct Document {
    std::vector<Event> events; // one node: the document's root is events[0]
    std::vector<std::string> tags{""};
    // The parser stopped inside the document (a syntax error, an unknown anchor); reading past the
    // events that were loaded reports it.
    std::optional<Error> error;

    const std::string& tag_of(const Event& e) const { return tags[e.tag]; }
};

struct Stream {
    std::optional<Document> document; // absent: the text holds no document
    bool more_documents = false;      // something follows the first document
};

// Loads the first document and looks whether anything follows. Never throws.
Stream load(std::string_view text);

// The key path of a value: "a.b", "facts.f(x).fields[0]"; the root prints as ".".
struct Path {
    enum class Kind : std::uint8_t { Root, Key, Index };
    const Path* parent = nullptr;
    Kind kind = Kind::Root;
    std::string_view key;
    std::size_t index = 0;

    Path key_path(std::string_view k) const { return {this, Kind::Key, k, 0}; }
    Path index_path(std::size_t i) const { return {this, Kind::Index, {}, i}; }
    std::string to_string() const;
};

// A record's declared keys: their names in declaration order (the order of "expected" lists and of the
// missing-key check), second names, and which are required.
struct Field {
    std::string_view name;
    bool required = false;
    std::string_view alias = {}; // a second name, empty when none
};

struct RecordLayout {
    std::string_view expecting; // "struct ConfigFile"
    std::span<const Field> fields;
    bool deny_unknown = true;
    // The names an unknown-key message lists, when they differ from the fields' first names.
    std::span<const std::string_view> expected = {};
};

class Reader {
public:
    explicit Reader(const Document& document);

    const Document& document() const { return *doc_; }

    // Reads a mapping (or an empty node) as a record: `on_field(field index, value node, value path)` runs
    // for each declared key met, in file order.
    Status record(std::size_t node, const Path& path, const RecordLayout& layout,
                  const std::function<Status(std::size_t, std::size_t, const Path&)>& on_field);
    // A mapping (or an empty node) whose keys are texts.
    Status map(std::size_t node, const Path& path,
               const std::function<Status(std::string key, std::size_t value, const Path&)>& on_entry);
    // A sequence (or an empty node).
    Status seq(std::size_t node, const Path& path,
               const std::function<Status(std::size_t index, std::size_t item, const Path&)>& on_item);
    // Any scalar as its text.
    Result<std::string> text(std::size_t node, const Path& path);
    // true/True/TRUE/false/False/FALSE, unquoted.
    Result<bool> boolean(std::size_t node, const Path& path);
    // A YAML null (an empty plain scalar, "~", "null", "Null", "NULL", or the null tag) means absent.
    Result<bool> is_null(std::size_t node);
    // Free values.
    Result<api::json::Tree> json(std::size_t node, const Path& path);
    Result<docuql::YamlValue> value(std::size_t node, const Path& path);

    // The node an alias names (counted against the alias budget), or the node itself.
    Result<std::size_t> resolve(std::size_t node);
    // The index just after a node and everything inside it; aliases are not followed.
    std::size_t skip(std::size_t node) const;
    // Reports the parse error when the node lies past the loaded events.
    Status exists(std::size_t node) const;

    // Places an unplaced error at a node's position under a path.
    Error place(Error e, std::size_t node, const Path& path) const;
    Error invalid_type(std::size_t node, std::string_view expected) const;

private:
    Status enter(std::size_t node);
    void leave() { ++depth_; }
    std::string unexpected(const Event& e) const;

    const Document* doc_;
    int depth_ = 128;
    std::size_t expanded_ = 0;
    std::size_t expansion_budget_;
};

// "unknown field `x`, expected `a`, `b`" in its list forms.
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);

// Reads a whole text as one document and hands the reader and the root to `read`; adds the end-of-input,
// parse and several-documents errors. Returns the final message on failure.
template <class T>
std::expected<T, std::string> read_document(std::string_view text,
                                            const std::function<Result<T>(Reader&, std::size_t)>& read);

} // namespace data_bindings::yaml

#include "data_bindings/yaml_impl.hpp"

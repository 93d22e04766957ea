#pragma once

// The document-query language: a YAML value read into a query tree, the tree flattened into the field
// paths of its variables and of its fixed constraints, and the checks of a query against its fact.
// Queries are only validated here, never run.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "docuql/yaml_value.hpp"

namespace docuql {

// A fixed condition on one field.
struct Constraint {
    enum class Kind : std::uint8_t { Scalar, Exists, In };
    Kind kind = Kind::Scalar;
    std::string scalar;       // Scalar
    std::set<std::string> in; // In, byte-wise order

    friend bool operator==(const Constraint&, const Constraint&) = default;
    friend std::strong_ordering operator<=>(const Constraint& a, const Constraint& b);
};

struct Node {
    enum class Kind : std::uint8_t { Variable, Fixed, List, Document };
    Kind kind = Kind::Fixed;
    std::uint64_t index = 0;                           // Variable
    Constraint constraint;                             // Fixed
    std::vector<Node> elements;                        // List: sorted by node order, equal nodes merged
    std::vector<std::pair<std::string, Node>> entries; // Document: sorted by key, byte-wise

    // Declared here and defaulted below, once the type is complete: otherwise clang, with the standard
    // library of g++ 12, instantiates the pairs of `entries` while `Node` is still incomplete.
    Node();
    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;
    ~Node();

    friend bool operator==(const Node& a, const Node& b) { return (a <=> b) == 0; }
    friend std::strong_ordering operator<=>(const Node& a, const Node& b);
};

inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// Refusals of the reading functions are plain message texts.
using ParseResult = std::expected<Node, std::string>;

ParseResult parse_node(const YamlValue& value);
std::expected<std::string, std::string> parse_scalar(const YamlValue& value);
std::expected<std::set<std::string>, std::string> parse_in_set(const YamlValue& sequence);
std::expected<std::string, std::string> parse_map_key(const YamlValue& key);

// A one-entry "$in" or "$exists" mapping: its constraint, a refusal, or nothing (no operation).
struct Operation {
    enum class Kind : std::uint8_t { None, Constraint, Refusal };
    Kind kind = Kind::None;
    docuql::Constraint constraint;
    std::string refusal;
};
Operation parse_operation(const YamlValue& mapping);

struct DocuQLError {
    enum class Kind : std::uint8_t {
        DuplicateVariable,
        IncorrectNumberOfVariables,
        InvalidVariableIndices,
        InvalidNumListElements,
    };
    Kind kind = Kind::DuplicateVariable;
    std::uint64_t value = 0; // the index, the expected count, or the number of elements
    std::uint64_t found = 0; // IncorrectNumberOfVariables only

    std::string to_string() const;
    friend bool operator==(const DocuQLError&, const DocuQLError&) = default;
};

class DocuQLWrapper {
public:
    // Fails only with DuplicateVariable.
    static std::expected<DocuQLWrapper, DocuQLError> make(Node node);

    std::expected<void, DocuQLError> validate_variables(std::uint64_t expected) const;
    std::expected<void, DocuQLError> validate_singleton_lists() const;

    const Node& node() const { return node_; }
    const std::map<std::uint64_t, std::string>& variables() const { return variables_; }
    const std::map<std::string, Constraint>& constraints() const { return constraints_; }

private:
    Node node_;
    std::map<std::uint64_t, std::string> variables_;
    std::map<std::string, Constraint> constraints_;
};

// A field of a collection; any text makes one.
struct Field {
    std::string path;
    static Field from_str(std::string text) { return Field{std::move(text)}; }
    friend bool operator==(const Field&, const Field&) = default;
};

} // namespace docuql

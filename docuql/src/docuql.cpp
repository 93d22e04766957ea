/*
 * Reads a YAML value into a tree of nodes, flattens the tree into field paths, and checks the
 * numbering of its variables and the size of its lists. Reading refuses with plain text, while
 * flattening and checking fail with DocuQLError. Reading recurses through lists and mappings, and
 * a mapping is tried as an operation before it is read as a document. The total order on nodes is
 * what lets lists be sorted and equal elements merged. The wrapper fills its path maps while it is
 * made; the validations afterwards only read them and the stored tree.
 */
#include "docuql/docuql.hpp"

#include <algorithm>
#include <cmath>

#include <base/text.hpp>
#include <fmt/core.h>

namespace docuql {

namespace {

constexpr std::string_view kBadVariable = "expected positive integer for variable name";

// Steps through nested tags to the first value that is not tagged. The result refers into the
// argument, which must outlive it. A tagged value without items is returned as it is.
const YamlValue& untagged(const YamlValue& v) {
    const YamlValue* p = &v;
    while (p->kind == YamlValue::Kind::Tagged && !p->items.empty())
        p = &p->items.front();
    return *p;
}

bool is_string(const YamlValue& v, std::string_view text) {
    return v.kind == YamlValue::Kind::String && v.text == text;
}

// "$N": an unsigned decimal below 2^64 with an optional leading "+".
std::expected<std::uint64_t, std::string> variable_index(std::string_view rest) {
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    // Both "$" and "$+" leave nothing here; without this test the loop would be skipped and they
    // would be read as index 0.
    if (rest.empty())
        return std::unexpected(std::string(kBadVariable));
    std::uint64_t n = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return std::unexpected(std::string(kBadVariable));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so that n * 10 + digit cannot wrap. With n at
        // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes, while
        // digit 6 lowers the limit to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - digit) / 10)
            return std::unexpected(std::string(kBadVariable));
        n = n * 10 + digit;
    }
    // Leading zeros do not matter, so "$007" is index 7. "$0" also gets through;
    // validate_variables is what turns it down.
    return n;
}

std::string float_text(double d) {
    // NaN and the infinities have to leave before the suffix step below, which would add ".0" to
    // them because their texts hold neither a point nor an "e".
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    // A whole number is formatted without a fraction, so 2.0 comes out as "2" and becomes "2.0",
    // which keeps it apart from an integer in messages. A text such as "1e+20" stays unchanged.
    if (s.find_first_of(".eE") == std::string::npos)
        s += ".0";
    return s;
}

// Sorts and merges equal elements.
void normalise(std::vector<Node>& elements) {
    // std::unique merges neighbours only, so the sort must come first: [b, a, b] becomes [a, b].
    // This happens before paths are collected, so [$1, $1] holds the variable once and does not
    // count as a duplicate.
    std::sort(elements.begin(), elements.end());
    elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
}

} // namespace

std::string YamlValue::unexpected() const {
    switch (kind) {
    case Kind::Null:
        return "unit value";
    case Kind::Bool:
        return fmt::format("boolean `{}`", boolean);
    case Kind::Number:
        switch (number_kind) {
        case NumberKind::Unsigned:
            return fmt::format("integer `{}`", unsigned_value);
        case NumberKind::Signed:
            return fmt::format("integer `{}`", signed_value);
        case NumberKind::Float:
            return fmt::format("floating point `{}`", float_text(float_value));
        }
        break;
    case Kind::String:
        return "string " + base::text::debug_quoted(text);
    case Kind::Sequence:
        return "sequence";
    case Kind::Mapping:
        return "map";
    case Kind::Tagged:
        return "enum";
    }
    return "unit value";
}

// Kinds compare first, in the order of the enum, then only the member that the kind uses. The
// defaulted equality compares every member, so the two agree only while unused members are left
// empty, as the parsers leave them.
std::strong_ordering operator<=>(const Constraint& a, const Constraint& b) {
    if (a.kind != b.kind)
        return a.kind <=> b.kind;
    switch (a.kind) {
    case Constraint::Kind::Scalar:
        return a.scalar.compare(b.scalar) <=> 0;
    case Constraint::Kind::Exists:
        return std::strong_ordering::equal;
    case Constraint::Kind::In:
        return std::lexicographical_compare_three_way(
            a.in.begin(), a.in.end(), b.in.begin(), b.in.end(),
            [](const std::string& x, const std::string& y) { return x.compare(y) <=> 0; });
    }
    return std::strong_ordering::equal;
}

// Node equality is defined through this order, so sorting and merging agree on what is equal.
// Variables come before fixed values, then lists, then documents: [x, $2, $1] is stored as [$1,
// $2, x].
std::strong_ordering operator<=>(const Node& a, const Node& b) {
    if (a.kind != b.kind)
        return a.kind <=> b.kind;
    switch (a.kind) {
    case Node::Kind::Variable:
        return a.index <=> b.index;
    case Node::Kind::Fixed:
        return a.constraint <=> b.constraint;
    case Node::Kind::List:
        return std::lexicographical_compare_three_way(a.elements.begin(), a.elements.end(),
                                                      b.elements.begin(), b.elements.end());
    case Node::Kind::Document:
        return std::lexicographical_compare_three_way(a.entries.begin(), a.entries.end(), b.entries.begin(),
                                                      b.entries.end(), [](const auto& x, const auto& y) {
                                                          // The key decides first and the child is compared
                                                          // only under equal keys, so {a: z} sorts before {b:
                                                          // a}.
                                                          if (auto c = x.first.compare(y.first) <=> 0; c != 0)
                                                              return c;
                                                          return x.second <=> y.second;
                                                      });
    }
    return std::strong_ordering::equal;
}

// Strings are accepted only without a leading "$", so a set built from these scalars cannot
// contain variables. Tags are not stripped here: a tagged string is refused.
std::expected<std::string, std::string> parse_scalar(const YamlValue& value) {
    using K = YamlValue::Kind;
    switch (value.kind) {
    case K::Null:
        return std::unexpected(std::string("null values are not supported"));
    case K::Bool:
        return std::unexpected(std::string("boolean values are not supported"));
    case K::Number:
        return std::unexpected(std::string("numeric values are not supported"));
    case K::String:
        if (value.text.starts_with('$'))
            return std::unexpected(std::string("expected scalar but found variable"));
        return value.text;
    case K::Sequence:
        return std::unexpected(std::string("sequences are unsupported as scalars"));
    case K::Mapping:
        return std::unexpected(std::string("mappings are unsupported as scalars"));
    case K::Tagged:
        return std::unexpected(std::string("tags are unsupported"));
    }
    return std::unexpected(std::string("tags are unsupported"));
}

// Stops at the first item that is not a plain scalar. Repeats collapse and the order of the file
// is lost; an empty sequence gives an empty set.
std::expected<std::set<std::string>, std::string> parse_in_set(const YamlValue& sequence) {
    std::set<std::string> out;
    for (const YamlValue& item : sequence.items) {
        auto text = parse_scalar(item);
        if (!text)
            return std::unexpected(std::move(text.error()));
        out.insert(std::move(*text));
    }
    return out;
}

std::expected<std::string, std::string> parse_map_key(const YamlValue& key) {
    const YamlValue& k = untagged(key);
    if (k.kind != YamlValue::Kind::String)
        return std::unexpected(std::string("object keys must be strings"));
    // The two operator names are tested before the general "$" rule, which would otherwise catch
    // them with a less specific message.
    if (k.text == "$in")
        return std::unexpected(std::string("$in operator must be the only key in its object"));
    if (k.text == "$exists")
        return std::unexpected(std::string("$exists operator must be the only key in its object"));
    if (k.text.starts_with('$'))
        return std::unexpected(std::string("object keys may not start with $"));
    return k.text;
}

// A result of None makes parse_node read the mapping as a document. So {$in: [a], b: c} gives None
// because of its size, and parse_map_key then refuses the "$in" key.
Operation parse_operation(const YamlValue& mapping) {
    Operation op;
    if (mapping.entries.size() != 1)
        return op;
    const auto& [key, value] = mapping.entries.front();
    if (is_string(key, "$in")) {
        const YamlValue& v = untagged(value);
        // A null value counts as an empty set, the same constraint as an empty sequence.
        if (v.kind == YamlValue::Kind::Null) {
            op.kind = Operation::Kind::Constraint;
            op.constraint.kind = Constraint::Kind::In;
            return op;
        }
        if (v.kind != YamlValue::Kind::Sequence) {
            op.kind = Operation::Kind::Refusal;
            op.refusal = fmt::format("invalid type: {}, expected a sequence", v.unexpected());
            return op;
        }
        auto set = parse_in_set(v);
        if (!set) {
            op.kind = Operation::Kind::Refusal;
            op.refusal = std::move(set.error());
            return op;
        }
        op.kind = Operation::Kind::Constraint;
        op.constraint.kind = Constraint::Kind::In;
        op.constraint.in = std::move(*set);
        return op;
    }
    if (is_string(key, "$exists")) {
        // Unlike the value of "$in", this one is not stripped of tags, so a tagged `true` is
        // refused along with `false` and non-booleans.
        if (value.kind == YamlValue::Kind::Bool && value.boolean) {
            op.kind = Operation::Kind::Constraint;
            op.constraint.kind = Constraint::Kind::Exists;
        } else {
            op.kind = Operation::Kind::Refusal;
            op.refusal = "$exists operator must equal `true`";
        }
    }
    return op;
}

ParseResult parse_node(const YamlValue& value) {
    using K = YamlValue::Kind;
    Node node;
    switch (value.kind) {
    case K::String:
        // Any leading "$" commits the string to being a variable: "$price" is refused, not kept as
        // text.
        if (value.text.starts_with('$')) {
            auto index = variable_index(std::string_view(value.text).substr(1));
            if (!index)
                return std::unexpected(std::move(index.error()));
            node.kind = Node::Kind::Variable;
            node.index = *index;
            return node;
        }
        node.kind = Node::Kind::Fixed;
        // A new constraint already has the Scalar kind, so only its text needs setting.
        node.constraint.scalar = value.text;
        return node;
    case K::Sequence:
        node.kind = Node::Kind::List;
        for (const YamlValue& item : value.items) {
            auto element = parse_node(item);
            if (!element)
                return element;
            node.elements.push_back(std::move(*element));
        }
        normalise(node.elements);
        return node;
    case K::Mapping: {
        // Must come before the keys are read, since parse_map_key refuses both operator names.
        Operation op = parse_operation(value);
        if (op.kind == Operation::Kind::Constraint) {
            node.kind = Node::Kind::Fixed;
            node.constraint = std::move(op.constraint);
            return node;
        }
        if (op.kind == Operation::Kind::Refusal)
            return std::unexpected(std::move(op.refusal));
        node.kind = Node::Kind::Document;
        // The map supplies the byte-wise key order that document nodes must have. For a repeated
        // key the later value wins, but the earlier one must still parse.
        std::map<std::string, Node> entries;
        for (const auto& [k, v] : value.entries) {
            auto key = parse_map_key(k);
            if (!key)
                return std::unexpected(std::move(key.error()));
            auto child = parse_node(v);
            if (!child)
                return child;
            entries.insert_or_assign(std::move(*key), std::move(*child));
        }
        for (auto& [k, v] : entries)
            node.entries.emplace_back(k, std::move(v));
        return node;
    }
    case K::Tagged:
        return std::unexpected(std::string("tags are unsupported"));
    default: {
        // Null, booleans and numbers arrive here; parse_scalar refuses each of them, and its
        // message is passed on.
        auto scalar = parse_scalar(value);
        return std::unexpected(scalar ? std::string("tags are unsupported") : std::move(scalar.error()));
    }
    }
}

std::string DocuQLError::to_string() const {
    switch (kind) {
    case Kind::DuplicateVariable:
        return fmt::format("Duplicate variable: {}", value);
    case Kind::IncorrectNumberOfVariables:
        return fmt::format("Incorrect number of variables: expected {}, found {}", value, found);
    case Kind::InvalidVariableIndices:
        return fmt::format("Invalid variable indices, variables should span the range 1..={}", value);
    case Kind::InvalidNumListElements:
        return fmt::format("List in input must contain exactly one element. Found list with {} elements",
                           value);
    }
    return {};
}

namespace {

// Walks depth first, extending the path at each level: {a: {b: $1}, c: [x]} puts variable 1 at
// "a.b" and the constraint x at "c.[]". After a failure the maps keep what was gathered so far, so
// the caller must drop them.
std::expected<void, DocuQLError> collect_paths(const Node& node, const std::string& path,
                                               std::map<std::uint64_t, std::string>& variables,
                                               std::map<std::string, Constraint>& constraints) {
    switch (node.kind) {
    case Node::Kind::Variable:
        if (variables.contains(node.index))
            return std::unexpected(DocuQLError{DocuQLError::Kind::DuplicateVariable, node.index, 0});
        variables.emplace(node.index, path);
        return {};
    case Node::Kind::Fixed:
        constraints.insert_or_assign(path, node.constraint);
        return {};
    case Node::Kind::List: {
        // The path carries no element position; a list inside a list under c gives "c.[].[]", and
        // a list at the root gives ".[]".
        const std::string child = path + ".[]";
        for (const Node& e : node.elements)
            if (auto r = collect_paths(e, child, variables, constraints); !r)
                return r;
        return {};
    }
    case Node::Kind::Document:
        for (const auto& [key, child] : node.entries) {
            // An empty path means the root, where a key must not get a leading dot.
            const std::string p = path.empty() ? key : path + "." + key;
            if (auto r = collect_paths(child, p, variables, constraints); !r)
                return r;
        }
        return {};
    }
    return {};
}

} // namespace

std::expected<DocuQLWrapper, DocuQLError> DocuQLWrapper::make(Node node) {
    DocuQLWrapper w;
    // Paths are collected before the node is moved into the wrapper, as the walk needs the tree
    // intact.
    if (auto r = collect_paths(node, "", w.variables_, w.constraints_); !r)
        return std::unexpected(r.error());
    w.node_ = std::move(node);
    return w;
}

std::expected<void, DocuQLError> DocuQLWrapper::validate_variables(std::uint64_t expected) const {
    const auto found = static_cast<std::uint64_t>(variables_.size());
    if (found != expected)
        return std::unexpected(DocuQLError{DocuQLError::Kind::IncorrectNumberOfVariables, expected, found});
    // The indices are distinct map keys, so the right count with smallest 1 and largest equal to
    // the count leaves no gap. With 3 expected, {1, 2, 4} fails on the largest and {0, 1, 3} on
    // the smallest.
    const std::uint64_t largest = variables_.empty() ? 0 : variables_.rbegin()->first;
    const std::uint64_t smallest = variables_.empty() ? 0 : variables_.begin()->first;
    if (largest != expected || smallest != 1)
        return std::unexpected(DocuQLError{DocuQLError::Kind::InvalidVariableIndices, expected, 0});
    return {};
}

std::expected<void, DocuQLError> DocuQLWrapper::validate_singleton_lists() const {
    // Iterative over list chains; documents recurse, bounded by the reader's nesting limit.
    struct Walk {
        static std::expected<void, DocuQLError> node(const Node* n) {
            while (n->kind == Node::Kind::List) {
                // An empty list fails too, reported with 0 elements. The size is the one after
                // merging, so [a, a] passes. Sets from "$in" are fixed nodes, not lists, and may
                // have any size.
                if (n->elements.size() != 1)
                    return std::unexpected(DocuQLError{DocuQLError::Kind::InvalidNumListElements,
                                                       static_cast<std::uint64_t>(n->elements.size()), 0});
                n = &n->elements.front();
            }
            if (n->kind == Node::Kind::Document)
                for (const auto& [key, child] : n->entries)
                    if (auto r = node(&child); !r)
                        return r;
            return {};
        }
    };
    return Walk::node(&node_);
}

} // namespace docuql

/*
 * Builds the JSON Schema documents that tell an assistant what to send to each tool. Every
 * input_schema specialization lists its fields as FieldSchema rows and hands them to
 * record_schema, which sorts them, turns each into a property and adds the shared definitions that
 * the references need. empty_object_schema stands apart because it has no rows. There is no
 * mutable shared state: each call builds a new tree. The rows must agree with the records and
 * codecs in params.hpp, which do not read them.
 */
#include "params.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace cli::mcp {

namespace {

using api::json::Tree;

constexpr std::string_view kSchemaDraft7 = "http://json-schema.org/draft-07/schema#";
// These references point into the same document, so their last parts must match the keys that
// record_schema writes under definitions. Renaming only one side leaves a reference that resolves
// to nothing.
constexpr std::string_view kFactRef = "#/definitions/Fact";
constexpr std::string_view kValueRef = "#/definitions/Value";

// Shared by the three schemas that take policy files, so their wording stays the same.
constexpr std::string_view kFilesDescription =
    "A list of file paths to Zarn files. Use the absolute path to the file.";

// Adjacent literals join without a separator, so the line breaks the assistant sees are just the
// written \n escapes.
constexpr std::string_view kArgsDescription =
    "An array of arguments to the predicate. Each argument is an object with the following fields:\n"
    "    - type: a string representing the type of the argument (type for inline resource-based roles or "
    "permissions is usually `String`)\n"
    "    - id: a string representing the value of the argument\n"
    "    Set the Value id to `null` to match any id of that type. Set the Value type to `null` to match any "
    "type.\n"
    "    If no args are provided, will get all facts with the given predicate.\n"
    "    Example: `[{\"type\": \"User\", \"id\": \"alice\"}, {\"type\": \"String\", \"id\": \"admin\"}, "
    "{\"type\": \"Organization\", \"id\": \"foo\"}]`";

// The lines of the fact description; each form of it leaves some out.
constexpr std::string_view kFactLines[] = {
    "A fact object with the following fields:",
    "    - predicate: a string representing the predicate of the fact",
    "    - args: an array of arguments to the predicate",
    "    Each arg is a Value object with the following fields:",
    "        - type: a string representing the type of the argument (type for inline resource-based roles or "
    "permissions is usually `String`)",
    "        - id: a string representing the value of the argument",
    "    Set the Value id to `null` to match any id of that type. Set the Value type to `null` to match any "
    "type.",
    "    Do not serialize the fact object as a string - pass in the object directly.",
    "",
    "    Example: `{\"predicate\": \"has_role\", \"args\": [{\"type\": \"User\", \"id\": \"alice\"}, "
    "{\"type\": "
    "\"String\", \"id\": \"admin\"}, {\"type\": \"Organization\", \"id\": \"foo\"}]}`",
};

// Selects which entries of kFactLines are kept: Query keeps all ten, Add drops the blank one and
// leaves nine, and Delete also drops the hint about null and leaves eight.
enum class FactForm { Query, Add, Delete };

std::string fact_description(FactForm form) {
    std::string out;
    for (std::size_t i = 0; i < std::size(kFactLines); ++i) {
        // The indexes count from zero although the name line7 counts from one: entry 6 is the hint
        // that null matches anything, entry 8 the blank line before the example. Inserting or
        // removing an earlier entry of kFactLines shifts both, and these numbers must follow.
        const bool line7 = i == 6, empty = i == 8;
        if ((form == FactForm::Add && empty) || (form == FactForm::Delete && (line7 || empty)))
            continue;
        // The break goes before each kept line but the first, so a skipped entry leaves no gap and
        // the text has no trailing break. The eight lines of Delete are joined by seven breaks; in
        // Query the blank entry produces two breaks in a row.
        if (!out.empty() || i != 0)
            out += '\n';
        out += kFactLines[i];
    }
    return out;
}

// Decides both how a property is described and which definitions its document must carry, so a new
// kind needs a case in property() and perhaps a flag in record_schema.
enum class Kind { String, Boolean, StringList, FactList, ValueList, Fact };

// One row of a schema. It must remain an aggregate, and its members must keep this order, because
// the rows below use designated initializers, which have to follow declaration order.
struct FieldSchema {
    // A view, not a copy: the text must outlive the row, which the literals used below do.
    std::string_view key;
    Kind kind;
    // Has no effect in property(); record_schema gathers these keys into the document's required
    // list.
    bool required = false;
    // Set for the fields whose record member is a std::optional.
    bool nullable = false;
    // The JSON form of the default, published with the field; none for required fields.
    std::optional<Tree> default_value{};
    std::string description{};
};

Tree property(const FieldSchema& f) {
    Tree p = Tree::object();
    // A single fact is described by reference instead of by a type. Draft 7 validators ignore
    // keywords next to $ref, so the description added below is there for the reader and does not
    // affect validation.
    if (f.kind == Kind::Fact)
        p["$ref"] = kFactRef;
    if (!f.description.empty())
        p["description"] = f.description;
    // This tests whether a default was given, not what it is. Tree(false) and Tree(nullptr) both
    // count, so they publish false and null, while a row without a default gets no key.
    if (f.default_value)
        p["default"] = *f.default_value;
    switch (f.kind) {
    case Kind::String:
        p["type"] = "string";
        break;
    case Kind::Boolean:
        p["type"] = "boolean";
        break;
    case Kind::StringList:
        p["type"] = "array";
        p["items"] = Tree{{"type", "string"}};
        break;
    case Kind::FactList:
        p["type"] = "array";
        p["items"] = Tree{{"$ref", kFactRef}};
        break;
    case Kind::ValueList:
        p["type"] = "array";
        p["items"] = Tree{{"$ref", kValueRef}};
        break;
    // Already complete through the $ref set above.
    case Kind::Fact:
        break;
    }
    // The type stays the plain one; that null is accepted is announced by this separate key.
    if (f.nullable)
        p["nullable"] = true;
    return p;
}

// A draft-7 document for a record: keys of properties, required and definitions in lexical order.
Tree record_schema(std::string_view title, std::vector<FieldSchema> fields) {
    // Sorting also fixes the order of the required array, which follows insertion. The
    // AuthorizeQueryParams rows start with actor_type, yet its list comes out as action, actor_id,
    // actor_type, resource_id, resource_type. The rows are taken by value so they can be reordered
    // here.
    std::ranges::sort(fields, {}, &FieldSchema::key);
    Tree doc = Tree::object();
    doc["$schema"] = kSchemaDraft7;
    doc["title"] = title;
    doc["type"] = "object";
    Tree required = Tree::array();
    bool facts = false, values = false;
    for (const FieldSchema& f : fields) {
        if (f.required)
            required.push_back(f.key);
        facts = facts || f.kind == Kind::Fact || f.kind == Kind::FactList;
        values = values || f.kind == Kind::ValueList;
    }
    // A record without required fields, such as GetFactsParams, gets no required key instead of an
    // empty array.
    if (!required.empty())
        doc["required"] = required;
    Tree properties = Tree::object();
    for (const FieldSchema& f : fields)
        properties[std::string(f.key)] = property(f);
    doc["properties"] = properties;
    // Only what is referenced is published: ValidatePolicyParams gets no definitions,
    // GetFactsParams gets Value alone, and AuthorizeQueryParams gets Fact and Value.
    if (facts || values) {
        // A fact's arguments refer to the value definition, so facts bring values along.
        Tree definitions = Tree::object();
        if (facts)
            definitions["Fact"] = api::facts::fact_json_schema();
        definitions["Value"] = api::facts::value_json_schema();
        doc["definitions"] = definitions;
    }
    return doc;
}

// The default of list fields, published as an empty array and not as null, because the matching
// record members are plain vectors.
Tree empty_list() {
    return Tree::array();
}

} // namespace

// Written out by hand because record_schema cannot set a description on the document itself. It
// lists no properties and does not forbid extra keys, so the request for an empty object is made
// in words only.
Tree empty_object_schema() {
    Tree doc = Tree::object();
    doc["$schema"] = kSchemaDraft7;
    doc["title"] = "EmptyObject";
    doc["description"] = "This tool takes no arguments: send an empty object.";
    doc["type"] = "object";
    return doc;
}

// The header declares input_schema without a general definition, so every record needs a
// specialization like this one, or its use fails to link. No field is required here, so an empty
// object satisfies the schema.
template <> Tree input_schema<GetFactsParams>() {
    return record_schema(
        "GetFactsParams",
        {{.key = "predicate",
          .kind = Kind::String,
          .nullable = true,
          .default_value = Tree(nullptr),
          .description =
              "A string representing the predicate of the fact. Omit this field to get facts for all "
              "predicates."},
         {.key = "args",
          .kind = Kind::ValueList,
          .default_value = empty_list(),
          .description = std::string(kArgsDescription)}});
}

// Actor and resource are flattened into type and id strings. Since decoding does not convert
// between JSON types, an id of 42 has to be sent as "42".
template <> Tree input_schema<AuthorizeQueryParams>() {
    return record_schema("AuthorizeQueryParams",
                         {{.key = "actor_type", .kind = Kind::String, .required = true},
                          {.key = "actor_id", .kind = Kind::String, .required = true},
                          {.key = "action", .kind = Kind::String, .required = true},
                          {.key = "resource_type", .kind = Kind::String, .required = true},
                          {.key = "resource_id", .kind = Kind::String, .required = true},
                          {.key = "context_facts", .kind = Kind::FactList, .default_value = empty_list()}});
}

// Uses the full fact description, including the hint that null matches any id or type, because a
// query may leave parts open.
template <> Tree input_schema<QueryQueryParams>() {
    return record_schema("QueryQueryParams",
                         {{.key = "fact",
                           .kind = Kind::Fact,
                           .required = true,
                           .description = fact_description(FactForm::Query)},
                          {.key = "context_facts",
                           .kind = Kind::FactList,
                           .default_value = empty_list(),
                           .description = "A list of context facts to use when querying the Vek Cloud API. "
                                          "Context facts are optional."}});
}

// The published default of fail_fast repeats the initializer in TestPolicyQueryParams; change them
// together.
template <> Tree input_schema<TestPolicyQueryParams>() {
    return record_schema(
        "TestPolicyQueryParams",
        {{.key = "files",
          .kind = Kind::StringList,
          .required = true,
          .description = std::string(kFilesDescription)},
         {.key = "fail_fast",
          .kind = Kind::Boolean,
          .default_value = Tree(false),
          .description = "A boolean indicating whether to stop testing after the first failure."}});
}

template <> Tree input_schema<ValidatePolicyParams>() {
    return record_schema("ValidatePolicyParams", {{.key = "files",
                                                   .kind = Kind::StringList,
                                                   .required = true,
                                                   .description = std::string(kFilesDescription)}});
}

template <> Tree input_schema<AddFactParams>() {
    return record_schema("AddFactParams", {{.key = "fact",
                                            .kind = Kind::Fact,
                                            .required = true,
                                            .description = fact_description(FactForm::Add)}});
}

// The Fact definition is the same as for adding and querying; only the wording differs, leaving
// out the hint about null as a wildcard.
template <> Tree input_schema<DeleteFactParams>() {
    return record_schema("DeleteFactParams", {{.key = "fact",
                                               .kind = Kind::Fact,
                                               .required = true,
                                               .description = fact_description(FactForm::Delete)}});
}

// Unlike in TestPolicyQueryParams, the flags default to null here, matching the optional members,
// so a flag left out can be told from an explicit false.
template <> Tree input_schema<SetPolicyParams>() {
    return record_schema(
        "SetPolicyParams",
        {{.key = "files",
          .kind = Kind::StringList,
          .required = true,
          .description = std::string(kFilesDescription)},
         {.key = "force",
          .kind = Kind::Boolean,
          .nullable = true,
          .default_value = Tree(nullptr),
          .description = "A boolean indicating whether to force the policy to be set, even if it has test "
                         "failures. Defaults to false."},
         {.key = "fail_fast",
          .kind = Kind::Boolean,
          .nullable = true,
          .default_value = Tree(nullptr),
          .description = "A boolean indicating whether to stop testing after the first failure. Defaults to "
                         "false."}});
}

} // namespace cli::mcp

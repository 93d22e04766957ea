/*
 * Builds the table of tools offered to the assistant and routes a call by name to its operation.
 * The constructor ties each name to a description, an input schema and a function pointer, with
 * schema and decoder both instantiated from the tool's parameter record. list() turns the table
 * into descriptors; call() finds an entry, lets it decode the arguments and run, and wraps the
 * resulting text. An unknown name, undecodable arguments and a failed operation all come back as a
 * ProtocolError. The table is filled once in the constructor, and both methods only read it.
 */
#include "tools.hpp"

#include <initializer_list>

namespace cli::mcp {

namespace {

using api::json::Tree;

// The address that the get_policy description links the policy language's name to.
constexpr std::string_view kZarnReferenceUrl = "https://www.vek.dev/docs/reference/zarn";

// A description from its lines: joined by line feeds, every line after the first indented by four spaces,
// empty lines left empty.
std::string lines(std::initializer_list<std::string_view> text) {
    std::string out;
    bool first = true;
    for (std::string_view line : text) {
        if (!first) {
            out += '\n';
            // An empty line gets its line feed but no indent, so no trailing spaces arise: the
            // lines A, empty and B become A, two line feeds, four spaces and B.
            if (!line.empty())
                out += "    ";
        }
        out += line;
        first = false;
    }
    return out;
}

std::string get_policy_description() {
    std::string link = "[Zarn](" + std::string(kZarnReferenceUrl) + ")";
    std::string second = "The latest policy is returned as a string of " + link + " code.";
    // lines() takes views, so the string behind the second line has to stay alive until the joined
    // text has been built.
    return lines({"Get an Vek Zarn policy. The policy determines what actions are allowed on what resources.",
                  second});
}

// Commas decide the line breaks here: neighbouring literals without a comma between them are
// joined by the compiler into one line. A dropped comma merges two lines, and an added one splits
// a line, which would also cut the JSON examples in two.
std::string get_facts_description() {
    return lines({
        "Get facts from the Vek Cloud API. Facts are authorization-relevant data.",
        "Use this tool to check if a particular fact exists, or to get all facts that match a pattern.",
        "",
        "This tool is best used with the `query` tool, which applies the logic of the policy and returns",
        "inferred facts in addition to the persisted facts. To find out why a query for a predicate",
        "succeeds, first use the `query` tool to fetch the inferred and persisted facts, then use this",
        "`get_facts` tool to fetch only the persisted facts that match the same pattern.",
        "Subtracting the results of `get_facts` from the results of `query` yields the",
        "inferred facts.",
        "",
        "If no predicate is provided, all facts with the given args are returned.",
        "If the args list is empty, all facts with the given predicate are returned.",
        "",
        "Check the policy first using the `get_policy` tool to verify the predicate, the arg types and the "
        "number",
        "of args. Type for inline resource-based roles or permissions is usually `String`. The number of "
        "args must "
        "match the policy's for the predicate.",
        "",
        "Example to check if a fact exists: `{\"predicate\": \"has_role\", \"args\": [{\"type\": \"User\", "
        "\"id\": "
        "\"alice\"}, {\"type\": \"String\", \"id\": \"admin\"}, {\"type\": \"Organization\", \"id\": "
        "\"foo\"}]}`",
        "Example to get all facts: `{\"predicate\": null, \"args\": []}`",
        "Example to get all `has_role` facts for `alice` with any role on any resource: `{\"predicate\": "
        "\"has_role\", \"args\": [{\"type\": \"User\", \"id\": \"alice\"}, {\"type\": null, \"id\": null}, "
        "{\"type\": null, \"id\": null}]}`",
    });
}

// The promised true or false is the literal text that tools::authorize returns, so the two must
// change together.
std::string authorize_description() {
    return lines(
        {"Check if an actor is authorized to perform an action on a resource. Returns true if authorized, "
         "false otherwise.",
         "Context facts are optional. actor_type and resource_type are usually capitalized, but check the "
         "policy using the `get_policy` tool to make sure."});
}

// The sentence on how facts are formatted describes the output of tools::format_facts and has to
// follow any change there. As in the get_facts description, literals without a comma between them
// form one line.
std::string query_description() {
    return lines({
        "Query the Vek Cloud API for any predicate and any combination of concrete and wildcard arguments.",
        "Use this tool to get all inferred facts that match a given pattern.",
        "",
        "This tool is best used with the `get_facts` tool, which returns only the persisted facts.",
        "To find out why a query for a predicate succeeds, first use this `query` tool to fetch the",
        "inferred and persisted facts, then use the `get_facts` tool to fetch only the persisted",
        "facts that match the same pattern. Subtracting the results of `get_facts` from the",
        "results of `query` yields the",
        "inferred facts.",
        "In response, facts are formatted as (predicate, ...args). Args are formatted as <type>{id}.",
        "",
        "Check the policy first using the `get_policy` tool to verify the predicate and the arg types. Type "
        "for "
        "inline resource-based roles or permissions is usually `String`.",
        "Example: `{\"predicate\": \"has_role\", \"args\": [{\"type\": \"User\", \"id\": \"alice\"}, "
        "{\"type\": "
        "null, \"id\": null}, {\"type\": null, \"id\": null}]}`",
        "This example returns all facts with the predicate `has_role` whose first arg is `alice` and whose "
        "second "
        "and third args are wildcards.",
    });
}

// The field list is written by hand, while the answer is the serialized PolicyTestResult; a field
// renamed there must be renamed here too.
std::string test_policy_description() {
    return lines({"Test an Vek authorization/zarn policy.",
                  "The response is a JSON object with the following fields:",
                  "- `success`: a boolean indicating whether the policy tests passed or failed.",
                  "- `errors`: a list of errors that occurred during testing.",
                  "- `tests`: a list of test summaries."});
}

// The example shows the one shape that matters to the caller, a list of paths under files. Several
// paths are validated together, each as a source of its own.
std::string validate_policy_description() {
    return lines(
        {"Validate an Vek Zarn policy. Returns a list of warnings or errors.",
         "Use this tool to check the policy for syntax errors, warnings, and other issues.",
         "Also use this tool if you are suggesting policy changes to the user to first validate if your "
         "suggestions are valid.",
         "Example: `{\"files\": [\"/path/to/policy.zarn\"]}`"});
}

// This is advice to the assistant and stops nothing by itself; the refusal comes from
// refuse_on_hosted inside the operations.
constexpr std::string_view kLocalServerOnly = "ONLY USE THIS TOOL IF THE `VEK_URL` IS SET TO A LOCAL SERVER.";
// Shared by the descriptions for adding and deleting, because both tools take a fact whose
// predicate and argument types should fit the policy.
constexpr std::string_view kCheckPolicyFirst = "Be sure to check the policy first using the `get_policy` "
                                               "tool to verify the correct predicate and arg types.";

// Asking the user first rests on this text alone: the operation posts the fact without a question
// of its own.
std::string add_fact_description() {
    return lines({"Add an authorization fact to Vek Cloud.", kCheckPolicyFirst,
                  "Confirm with the user the fact to add before using this tool.",
                  "After adding the fact, use the `query` tool to verify the fact was added.",
                  kLocalServerOnly});
}

std::string delete_fact_description() {
    return lines({"Delete an authorization fact from Vek Cloud.", kCheckPolicyFirst,
                  "After deleting the fact, use the `query` tool to verify the fact was deleted.",
                  kLocalServerOnly});
}

// The tool takes no parameters that could narrow what is deleted, and the operation does not ask
// for confirmation, so the warning to check with the user has to be given here.
std::string clear_data_description() {
    return lines(
        {"Clear all data from Vek Cloud, including facts and policies.",
         "This will delete all facts and policies from Vek Cloud. Double check with the user before using "
         "this tool.",
         kLocalServerOnly});
}

// Validating first is a request to the assistant; tools::set_policy reads the files and uploads
// them without calling the local validator.
std::string set_policy_description() {
    return lines(
        {"Update the authorization policy in Vek Cloud.",
         "Use the `validate_policy` tool to check the policy for syntax errors, warnings, and other issues "
         "before using this tool."});
}

// Decodes the record of a tool and runs its operation; undecodable arguments never start it.
template <class Params, ToolResult (*Operation)(const ToolContext&, Params)>
ToolResult call_with(const ToolContext& ctx, const Tree& arguments) {
    // The operation is a template argument, not a runtime one, so each instantiation has the plain
    // signature that ToolEntry::call stores, whatever record it decodes. A decoding failure is
    // reported as invalid parameters, which sets it apart from a failure of the service.
    auto params = api::json::from_tree<Params>(arguments);
    if (!params)
        return std::unexpected(
            ProtocolError{kInvalidParams, "failed to deserialize parameters: " + params.error().to_string()});
    return Operation(ctx, std::move(*params));
}

// The tools without parameters do not look at their arguments.
template <ToolResult (*Operation)(const ToolContext&)>
ToolResult call_without(const ToolContext& ctx, const Tree& /*arguments*/) {
    return Operation(ctx);
}

// The tree is constant and held by a shared pointer, so copies of an entry share one schema and do
// not duplicate it.
template <class Params> std::shared_ptr<const Tree> schema_of() {
    return std::make_shared<const Tree>(input_schema<Params>());
}

} // namespace

// Fills the table in the order in which list() will show it. Names are views of string literals,
// which live as long as the program; a name built at run time would need storage of its own.
ToolCatalogue::ToolCatalogue() {
    // Both tools without parameters point to this one schema.
    auto empty = std::make_shared<const Tree>(empty_object_schema());
    // Each row with parameters names its record twice. The compiler checks the one in call_with
    // against the operation, but nothing checks the one in schema_of, so a mismatch there would
    // advertise the wrong arguments.
    entries_ = {
        {"get_policy", get_policy_description(), empty, &call_without<tools::get_policy>},
        {"get_facts", get_facts_description(), schema_of<GetFactsParams>(),
         &call_with<GetFactsParams, tools::get_facts>},
        {"authorize", authorize_description(), schema_of<AuthorizeQueryParams>(),
         &call_with<AuthorizeQueryParams, tools::authorize>},
        {"query", query_description(), schema_of<QueryQueryParams>(),
         &call_with<QueryQueryParams, tools::query>},
        {"test_policy", test_policy_description(), schema_of<TestPolicyQueryParams>(),
         &call_with<TestPolicyQueryParams, tools::test_policy>},
        {"validate_policy", validate_policy_description(), schema_of<ValidatePolicyParams>(),
         &call_with<ValidatePolicyParams, tools::validate_policy>},
        {"add_fact", add_fact_description(), schema_of<AddFactParams>(),
         &call_with<AddFactParams, tools::add_fact>},
        {"delete_fact", delete_fact_description(), schema_of<DeleteFactParams>(),
         &call_with<DeleteFactParams, tools::delete_fact>},
        {"clear_data", clear_data_description(), empty, &call_without<tools::clear_data>},
        {"set_policy", set_policy_description(), schema_of<SetPolicyParams>(),
         &call_with<SetPolicyParams, tools::set_policy>},
    };
}

Tree ToolCatalogue::list() const {
    Tree tools = Tree::array();
    for (const ToolEntry& e : entries_) {
        Tree d = Tree::object();
        d["name"] = e.name;
        d["description"] = e.description;
        // The stored schema is constant, so the descriptor gets a copy and the catalogue can be
        // listed again.
        d["inputSchema"] = *e.input_schema;
        tools.push_back(std::move(d));
    }
    return Tree{{"tools", std::move(tools)}};
}

std::expected<Tree, ProtocolError> ToolCatalogue::call(const ToolContext& ctx, std::string_view name,
                                                       const std::optional<Tree>& arguments) const {
    const ToolEntry* entry = nullptr;
    // The scan does not stop at a match, so with duplicate names the last entry would win; the
    // names in the table are distinct.
    for (const ToolEntry& e : entries_)
        if (e.name == name)
            entry = &e;
    // The method tools/call itself exists, so an unknown tool is reported as a bad parameter and
    // not as kMethodNotFound.
    if (entry == nullptr)
        return std::unexpected(ProtocolError{kInvalidParams, "tool not found"});
    // The entry takes a reference to a temporary tree, which lives until the call returns; an
    // operation must not keep that reference.
    ToolResult result = entry->call(ctx, arguments ? *arguments : Tree::object());
    // A failed operation becomes an error of the request, not a result flagged as an error. That
    // is why isError can be fixed to false below.
    if (!result)
        return std::unexpected(std::move(result.error()));
    Tree item = Tree::object();
    item["type"] = "text";
    item["text"] = std::move(*result);
    Tree answer = Tree::object();
    answer["content"] = Tree::array({std::move(item)});
    answer["isError"] = false;
    return answer;
}

} // namespace cli::mcp

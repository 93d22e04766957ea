// The instructions an assistant receives with the server description: what the tools are for, the
// vocabulary of facts, an example policy, a procedure for explaining an authorization decision and the
// syntax of policy tests. The indentation is part of the text: assistants see it as sent.
#include "instructions.hpp"

namespace cli::mcp {

// The server's description() sends this text in the initialize reply. The VEK delimiter lets
// quotes and parentheses stand unescaped, since only a closing parenthesis followed by VEK and a
// quote ends the literal. The view refers to static storage, so it stays valid for the whole run.
// Including the header matters: its extern declaration gives this const external linkage, without
// which other files could not link to it. The text names the tools query, get_facts,
// validate_policy and test_policy and describes the shape of query arguments, so renaming a tool
// or changing those keys means editing it too.
const std::string_view kInstructions =
    R"VEK(A tool for interacting with Vek Cloud APIs to manage policies and facts. Use these tools for questions about authorization/permissions.
                Zarn is Vek's custom-built logic programming language for defining authorization policies.
                Please refer to the Zarn documentation for more information: https://www.vek.dev/docs/reference/zarn.

                Definitions:
                - Fact: A fact is a statement about the world. It is a predicate and a set of arguments.
                - Predicate: A predicate is a function that takes a set of arguments and returns a boolean.
                - Argument: An argument is a value that is passed to a predicate.
                - Value: A value is a string, number, or boolean.
                - Type: A type is a string that represents the type of a value.
                - Id: An id is a string, number, or boolean that represents the value of a value.
                - Context fact: A context fact is a fact (that doesn't exist in Vek Cloud) that is used to provide additional context for a query.

                Example:
                - Fact: `has_role(User:alice, String:admin, Organization:foo)`
                    - Predicate: `has_role`
                    - Arguments: `[User:alice, String:admin, Organization:foo]`
                        - Value: `User:alice`
                            - Type: `User`
                            - Id: `alice`
                        - Value: `String:admin`
                            - Type: `String`
                            - Id: `admin`
                        - Value: `Organization:foo`
                            - Type: `Organization`
                            - Id: `foo`

                Notes:
                - Values can be formatted as `Type:Id` or `Type{"Id"}`.
                - In Zarn policy files, concrete values are formatted as `Type{"Id"}` unless they are Zarn built-in types: String, Integer, or Boolean.
                    - `User{"alice"}`
                - Type for inline resource-based roles or permissions is usually `String`.

                ## Example Zarn policy code:
                ```zarn
                actor User {}

                resource Organization {
                    roles = ["viewer", "owner"];
                }

                resource Project {
                    roles = ["viewer", "owner"];
                    permissions = ["view", "edit"];
                    relations = { org: Organization };

                    "view" if "viewer";
                    "edit" if "owner";
                    "viewer" if "owner";
                    "viewer" if "viewer" on "org";
                    "owner" if "owner" on "org";
                }
                ```

                - `"viewer" if "viewer" on "org"` is shorthand for:
                ```zarn
                has_role(actor: Actor, "viewer", project: Project) if
                    org matches Organization and
                    has_relation(project, "org", org) and
                    has_role(actor, "viewer", org);
                ```

                - `"view" if "viewer"` is shorthand for:
                ```zarn
                has_permission(actor: Actor, "view", project: Project) if
                    has_role(actor, "viewer", project);
                ```

                - `has_permission` rules are automatically copied to `allow` rules with the same args.

                ## Instructions on how to debug an authorization decision:
                To explain why an authorization question was answered the way it was, follow the policy's rules with
                a series of calls to the `query` tool, starting from the permission that was checked.
                Each `query` call takes a `fact` object, with a `predicate` and a list of `args`, and a list of `context_facts`.
                Each argument is an object with a `type` and an `id`; an `id` of `null` matches any id of that type.

                For example, to find out why User alice is allowed to read Document foo, first query the permission itself:
                ```json
                {
                    "fact": {
                        "predicate": "has_permission",
                        "args": [
                            {"type": "User", "id": "alice"},
                            {"type": "String", "id": "read"},
                            {"type": "Document", "id": "foo"}
                        ]
                    },
                    "context_facts": []
                }
                ```

                Then look up the rules for that permission in the policy. Given these rules:
                ```zarn
                has_permission(user: User, "read", document: Document) if
                    has_role(user, "reader", document);

                has_role(user: User, "reader", document: Document) if
                    folder matches Folder and
                    has_relation(document, "folder", folder) and
                    has_role(user, "reader", folder);
                ```

                check each call in the rule's body, starting with the `has_role` check:
                ```json
                {
                    "fact": {
                        "predicate": "has_role",
                        "args": [
                            {"type": "User", "id": "alice"},
                            {"type": "String", "id": "reader"},
                            {"type": "Document", "id": "foo"}
                        ]
                    },
                    "context_facts": []
                }
                ```

                A successful query returns a single fact that looks like `has_role(User{"alice"}, "reader", Document{"foo"})`.
                A failed query returns an empty response.
                After a successful query, use the `get_facts` tool with the same pattern to tell whether the fact is
                persisted or inferred.
                If it is persisted, it is the reason for the decision.

                If it is inferred, find the rule that derives it and query the calls in its body.
                For example, the `has_role` rule above goes through the document's folder, so query the `has_relation` fact:
                ```json
                {
                    "fact": {
                        "predicate": "has_relation",
                        "args": [
                            {"type": "Document", "id": "foo"},
                            {"type": "String", "id": "folder"},
                            {"type": "Folder", "id": null}
                        ]
                    },
                    "context_facts": []
                }
                ```
                The `null` allows you to get back the ID of the document the folder is in.

                Then use the returned folder id in the next `has_role` query:
                ```json
                {
                    "fact": {
                        "predicate": "has_role",
                        "args": [
                            {"type": "User", "id": "alice"},
                            {"type": "String", "id": "reader"},
                            {"type": "Folder", "id": "<the id returned above>"}
                        ]
                    },
                    "context_facts": []
                }
                ```

                Repeat this through the rules until you find the reason for the decision.
                If no rule succeeds, the decision was a denial: look for the missing fact in the rule bodies instead.

                ## Tests
                Syntax:
                - `test`: introduces a test block of unit tests.
                - `setup`: declares facts that hold for the lifetime of the test.
                - `assert`: succeeds if the expression evaluates to true.
                - `assert_not`: succeeds if the expression evaluates to false.
                - `iff`: with a variable, the assertion succeeds if and only if all values of the variable that satisfy it are in the given list.
                - `allow`: by default an alias to `has_permission`.
                - `test fixture`: a reusable block of facts.
                - `fixture`: includes a fixture's facts in a setup block.

                Assertions call a rule with concrete values, for example `assert allow(User{"alice"}, "read", Document{"foo"});`.

                Here's an annotated pseudo-example demonstrating the syntax:
                ```zarn
                test fixture fixture_name {
                    # list of facts
                }

                test "test name" {
                    setup {
                        fixture fixture_name;
                        # list of facts
                    }

                    # list of assertions of the form:
                    # (assert|assert_not) "rule predicate"("comma-separated list of object literals");
                }
                ```

                When writing tests, always validate the policy file syntax using the `validate_policy` tool and
                run the tests using the `test_policy` tool to ensure they pass before presenting them to users.
                )VEK";

} // namespace cli::mcp

// The operations behind the tools: nine call the service through the shared client, one validates policy
// files locally. An operation answers a text, or the error of its request; it never ends the server.

#include <fmt/core.h>

#include "api/validation.hpp"
#include "feature_flags/feature_flags.hpp"
#include "tools.hpp"

namespace cli::mcp::tools {

namespace {

using api::json::Tree;

// Sent word for word as the error message by every operation that goes through refuse_on_hosted.
constexpr std::string_view kDevServerOnly = "This tool is only available for dev servers. Please set the "
                                            "`VEK_URL` environment variable to a local server.";

// Gives the error to hand back when the service is hosted, and nothing when the call may go on.
// The operations that change stored data ask it before anything else, so a refused call sends no
// request and reads no policy file.
std::optional<ProtocolError> refuse_on_hosted(const ToolContext& ctx) {
    if (ctx.service.is_hosted())
        return ProtocolError{kInvalidRequest, std::string(kDevServerOnly)};
    return std::nullopt;
}

ProtocolError service_failure(std::string text) {
    return ProtocolError{kInternalError, std::move(text)};
}

// A text answer from a service result, or its failure as an internal error.
template <class T, class F> ToolResult answer(std::expected<T, std::string> result, F&& on_success) {
    if (!result)
        return std::unexpected(service_failure(std::move(result.error())));
    // A void result has no value to hand over, so its callback takes no arguments. The choice must
    // be made at compile time, because the branch that passes the value on would not compile for
    // void.
    if constexpr (std::is_void_v<T>)
        return on_success();
    else
        return on_success(std::move(*result));
}

// Reads all the given files into one policy. A failure names the file it concerns and becomes an
// internal error, which callers pass on unchanged. test_policy and set_policy give the whole list,
// validate_policy a single path at a time.
std::expected<api::Policy, ProtocolError> policy_from_files(const std::vector<std::string>& files) {
    auto policy = api::Policy::from_files(files);
    if (!policy)
        return std::unexpected(service_failure(fmt::format("unable to read policy file: {} error: {}",
                                                           policy.error().path, policy.error().to_string())));
    return std::move(*policy);
}

// Writes the errors as a bracketed list, for example [InvalidSyntax("..."), PolicyTooLarge]; an
// empty list gives [].
std::string debug_errors(const std::vector<api::validation::ValidationError>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i != 0)
            out += ", ";
        const auto& value = errors[i].value();
        // The last name is the fallback for whatever the three tests above it do not match, so a
        // new kind of error needs its own test here or it will be shown as PolicyTooLarge.
        std::string_view name =
            std::holds_alternative<api::validation::ValidationError::ParserError>(value) ? "PolicyParseError"
            : std::holds_alternative<api::validation::ValidationError::LoadError>(value) ? "LoadError"
            : std::holds_alternative<api::validation::ValidationError::InvalidSyntax>(value)
                ? "InvalidSyntax"
                : "PolicyTooLarge";
        out += name;
        // PolicyTooLarge is written as a bare name; the other kinds carry their message, quoted,
        // in parentheses.
        if (!std::holds_alternative<api::validation::ValidationError::PolicyTooLarge>(value))
            out += "(" + api::json::debug_quoted(errors[i].to_string()) + ")";
    }
    return out + "]";
}

std::string debug_warnings(const std::vector<zarn_core::ZarnWarning>& warnings) {
    std::string out = "[";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += "ZarnWarning(" + api::json::debug_quoted(warnings[i].to_string()) + ")";
    }
    return out + "]";
}

// Writes one argument by its type: User with alice gives User{"alice"}, String with admin gives
// "admin" in quotes, Integer with 3 gives a bare 3. Without a type, an id gives _{"alice"} and no
// id gives a plain underscore.
std::string render_arg(const api::Value& v) {
    // A typed argument without an id still prints, with an underscore in the id's place: User
    // alone becomes User{"_"}.
    const std::string id = v.id.value_or("_");
    if (!v.type)
        return v.id ? fmt::format("_{{\"{}\"}}", id) : std::string("_");
    if (*v.type == "String")
        return fmt::format("\"{}\"", id);
    if (*v.type == "Integer" || *v.type == "Boolean")
        return id;
    return fmt::format("{}{{\"{}\"}}", *v.type, id);
}

} // namespace

std::string format_facts(const std::vector<api::facts::Fact>& facts) {
    std::string out;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        // The line feed goes between facts, not after the last, so one fact is one line and no
        // facts give an empty text.
        if (i != 0)
            out += '\n';
        std::string args;
        for (std::size_t k = 0; k < facts[i].args.size(); ++k) {
            if (k != 0)
                args += ", ";
            args += render_arg(facts[i].args[k]);
        }
        out += fmt::format("(\"{}\", {})", facts[i].predicate, args);
    }
    return out;
}

ToolResult get_policy(const ToolContext& ctx) {
    return answer(ctx.service.get_policy(), [](std::optional<api::Policy> policy) -> ToolResult {
        // A request that succeeds but finds no policy is told apart from a failed one by its
        // message only; both are internal errors.
        if (!policy)
            return std::unexpected(service_failure("No policy found"));
        return std::move(policy->src);
    });
}

ToolResult get_facts(const ToolContext& ctx, GetFactsParams params) {
    // A hosted service is queried only if one argument has both its type and its id. User with
    // alice next to a full wildcard passes; User with a null id does not, nor does an empty list,
    // even when a predicate is given.
    if (ctx.service.is_hosted()) {
        bool bound = false;
        for (const api::Value& v : params.args)
            bound = bound || (v.type && v.id);
        if (!bound)
            return std::unexpected(ProtocolError{
                kInvalidRequest,
                "At least one argument must not be wildcard if not querying a local dev server.",
                Tree("At least one arg must be fully bound (type and id not null) if the target server is "
                     "not a "
                     "local dev server.")});
    }
    return answer(ctx.service.get_facts(params.predicate, params.args),
                  [](std::vector<api::facts::Fact> facts) -> ToolResult { return format_facts(facts); });
}

// A denial is a normal answer, the text false; an error means that the request itself failed.
ToolResult authorize(const ToolContext& ctx, AuthorizeQueryParams params) {
    // The types and ids are moved out of params here, so those four fields must not be read below;
    // action and context_facts are still intact.
    api::Value actor{std::move(params.actor_type), std::move(params.actor_id)};
    api::Value resource{std::move(params.resource_type), std::move(params.resource_id)};
    return answer(ctx.service.authorize(actor, params.action, resource, params.context_facts),
                  [](bool allowed) -> ToolResult { return std::string(allowed ? "true" : "false"); });
}

ToolResult query(const ToolContext& ctx, QueryQueryParams params) {
    // Uses the same formatter as get_facts, so the lines of both answers can be compared to find
    // the inferred facts.
    return answer(ctx.service.post_query(params.fact.predicate, params.fact.args, params.context_facts),
                  [](std::vector<api::facts::Fact> facts) -> ToolResult { return format_facts(facts); });
}

ToolResult test_policy(const ToolContext& ctx, TestPolicyQueryParams params) {
    auto policy = policy_from_files(params.files);
    if (!policy)
        return std::unexpected(std::move(policy.error()));
    return answer(ctx.service.test_policy(*policy, params.fail_fast),
                  [](api::policy_tests::PolicyTestResult report) -> ToolResult {
                      return api::json::to_compact(report);
                  });
}

// Findings of the validator are answered as text, whether errors or warnings; only a file that
// cannot be read makes the request fail.
ToolResult validate_policy(const ToolContext& ctx, ValidatePolicyParams params) {
    (void)ctx;
    // Each file is a source of its own, named by its path as given. An unreadable file answers this
    // request only; the server goes on serving.
    std::vector<api::Policy> sources;
    // Reading stops at the first unreadable file, and then nothing is validated.
    for (const std::string& path : params.files) {
        auto policy = policy_from_files({path});
        if (!policy)
            return std::unexpected(std::move(policy.error()));
        sources.push_back(std::move(*policy));
    }
    auto result = api::validation::validate_sources(std::move(sources), feature_flags::FlagDecisions{});
    if (!result)
        return "Validation failed: " + debug_errors(result.error());
    if (!result->warnings.empty())
        return "Validation passed with warnings: " + debug_warnings(result->warnings);
    return std::string("Validation passed");
}

ToolResult add_fact(const ToolContext& ctx, AddFactParams params) {
    if (auto refused = refuse_on_hosted(ctx))
        return std::unexpected(std::move(*refused));
    return answer(ctx.service.post_fact(params.fact),
                  []() -> ToolResult { return std::string("Fact added successfully"); });
}

ToolResult delete_fact(const ToolContext& ctx, DeleteFactParams params) {
    if (auto refused = refuse_on_hosted(ctx))
        return std::unexpected(std::move(*refused));
    return answer(ctx.service.delete_fact(params.fact),
                  []() -> ToolResult { return std::string("Fact deleted successfully"); });
}

ToolResult clear_data(const ToolContext& ctx) {
    if (auto refused = refuse_on_hosted(ctx))
        return std::unexpected(std::move(*refused));
    return answer(ctx.service.clear_data(),
                  []() -> ToolResult { return std::string("Data cleared successfully"); });
}

// The checks run from cheapest to dearest: hosted service, empty list, reading the files. The
// upload starts only after all three have passed.
ToolResult set_policy(const ToolContext& ctx, SetPolicyParams params) {
    if (auto refused = refuse_on_hosted(ctx))
        return std::unexpected(std::move(*refused));
    // Without files the upload would replace the stored policy with an empty one.
    if (params.files.empty())
        return std::unexpected(ProtocolError{
            kInvalidParams, "`files` must name at least one policy file: an empty policy is not set"});
    auto policy = policy_from_files(params.files);
    if (!policy)
        return std::unexpected(std::move(policy.error()));
    // Options left out of the call count as false.
    return answer(
        ctx.service.post_policy(*policy, params.force.value_or(false), params.fail_fast.value_or(false)),
        []() -> ToolResult { return std::string("Policy set successfully"); });
}

} // namespace cli::mcp::tools

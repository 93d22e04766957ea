#include "commands/online.hpp"

#include <iostream>

#include "base/log.hpp"
#include "cli/client/api_client.hpp"
#include "cli/client/vek_api_impl.hpp"
#include "commands/family.hpp"
#include "commands/online_runner.hpp"
#include "commands/results.hpp"

namespace cli::commands::online {

namespace {

namespace api_impl = client::vek_api_impl;

template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

constexpr std::string_view kActorWildcard = "actor can not be a wildcard";
constexpr std::string_view kResourceWildcard = "resource can not be a wildcard";
constexpr std::string_view kResourcesWildcard = "resources can not include wildcards";
constexpr std::string_view kNotATypeName = "resource type should be a type name";
constexpr std::string_view kClearWithoutConfirm =
    "warning: this will erase all data. run with `--confirm` if you are sure you want to this";
constexpr std::string_view kForceWithoutFiles = "Cannot force when retrieving policy";
constexpr std::string_view kDenied = "Denied";

Outcome fail(std::string text) {
    return std::unexpected(failure(std::move(text)));
}

Outcome fail(std::string_view text) {
    return fail(std::string(text));
}

// What the user meant as a type name: "Repo" and "ns::Repo" are, "Repo:1" is not.
bool looks_like_type_name(std::string_view resource_type) {
    return resource_type.find(':') == std::string_view::npos ||
           resource_type.find("::") != std::string_view::npos;
}

// The answer is printed in full or the command fails; a write error is the command's error too.
template <class T, class Print>
Outcome print_answer(const client::ApiClient& c, api_impl::Result<T> answer, Print print) {
    if (!answer)
        return fail(std::move(answer.error()));
    ResultWriter out(c.output());
    print(out, *answer);
    if (auto written = out.finish(); !written)
        return fail(std::move(written.error()));
    return {};
}

Outcome run(const client::ApiClient& c, Actions& cmd) {
    if (!cmd.actor.id)
        return fail(kActorWildcard);
    if (!cmd.resource.id)
        return fail(kResourceWildcard);
    return print_answer(c,
                        api_impl::actions(c, cmd.actor.type.value_or(""), *cmd.actor.id,
                                          cmd.resource.type.value_or(""), *cmd.resource.id,
                                          std::move(cmd.context)),
                        print_string_results);
}

Outcome run(const client::ApiClient& c, Authorize& cmd) {
    auto allowed = api_impl::authorize(c, cmd.actor, strip_string_type_prefix(std::move(cmd.action)),
                                       cmd.resource, std::move(cmd.context));
    if (!allowed)
        return fail(std::move(allowed.error()));
    if (!*allowed && cmd.fail_on_deny)
        return fail(kDenied);
    ResultWriter out(c.output());
    out.line(*allowed ? "Allowed" : "Denied");
    if (auto written = out.finish(); !written)
        return fail(std::move(written.error()));
    return {};
}

Outcome run(const client::ApiClient& c, AuthorizeResources& cmd) {
    std::string action = strip_string_type_prefix(std::move(cmd.action));
    if (!cmd.actor.id)
        return fail(kActorWildcard);
    for (const api::Value& r : cmd.resources)
        if (!r.id)
            return fail(kResourcesWildcard);
    return print_answer(c,
                        api_impl::authorize_resources(c, cmd.actor.type.value_or(""), *cmd.actor.id,
                                                      std::move(action), std::move(cmd.resources),
                                                      std::move(cmd.context)),
                        print_value_results);
}

Outcome run(const client::ApiClient& c, Clear& cmd) {
    if (!cmd.confirm)
        return fail(kClearWithoutConfirm);
    if (auto r = api_impl::clear_data(c); !r)
        return fail(std::move(r.error()));
    base::log::info(kTarget, "Cleared all data and policies.");
    return {};
}

Outcome run(const client::ApiClient& c, Delete& cmd) {
    api::facts::Fact fact{std::move(cmd.predicate), std::move(cmd.args)};
    base::log::info(kTarget, "Deleting {} from Vek", fact.to_string());
    if (auto r = api_impl::post_bulk(c, std::move(fact)); !r)
        return fail(std::move(r.error()));
    base::log::info(kTarget, "Success");
    return {};
}

Outcome run(const client::ApiClient& c, Get& cmd) {
    if (base::log::enabled(base::log::Level::Info, kTarget)) {
        std::string args;
        for (const api::Value& v : cmd.args)
            args += (args.empty() ? "" : ", ") + v.to_string();
        base::log::info(kTarget, "Retrieving {}({}) from Vek", cmd.predicate.value_or(""), args);
    }
    // A large answer is turned into its lines as it is decoded, and printed once it is known to be
    // whole: no list of facts is kept, and a faulty answer prints nothing.
    std::string lines;
    auto count = api_impl::get_facts_each(c, std::move(cmd.predicate), std::move(cmd.args), cmd.limit,
                                          [&](api::facts::Fact&& fact) {
                                              append_fact(lines, fact);
                                              lines.push_back('\n');
                                          });
    if (!count)
        return fail(std::move(count.error()));
    ResultWriter out(c.output());
    if (*count == 0)
        print_fact_results(out, {});
    else
        out.write(lines);
    if (auto written = out.finish(); !written)
        return fail(std::move(written.error()));
    return {};
}

Outcome run(const client::ApiClient& c, Inspect& cmd) {
    return print_answer(c, api_impl::inspect(c, cmd.object), print_fact_results);
}

Outcome run(const client::ApiClient& c, List& cmd) {
    if (!looks_like_type_name(cmd.resource_type))
        return fail(kNotATypeName);
    if (!cmd.actor.id)
        return fail(kActorWildcard);
    return print_answer(c,
                        api_impl::list(c, cmd.actor.type.value_or(""), *cmd.actor.id,
                                       strip_string_type_prefix(std::move(cmd.action)),
                                       std::move(cmd.resource_type), std::move(cmd.context)),
                        print_string_results);
}

Outcome run(const client::ApiClient& c, Policy& cmd) {
    if (!cmd.files.empty())
        return run_policy_files(c, cmd);
    if (cmd.force)
        return fail(kForceWithoutFiles);
    auto stored = api_impl::get_policy(c);
    if (!stored)
        return fail(std::move(stored.error()));
    if (!stored->policy) {
        base::log::info(kTarget, "== Policy: NONE ==");
        return {};
    }
    base::log::info(kTarget, "== Policy: {} ==", stored->policy->filename.value_or("<no name>"));
    ResultWriter out(c.output());
    out.line(stored->policy->src);
    if (auto written = out.finish(); !written)
        return fail(std::move(written.error()));
    return {};
}

Outcome run(const client::ApiClient& c, Query& cmd) {
    return print_answer(
        c, api_impl::post_query(c, std::move(cmd.predicate), std::move(cmd.args), std::move(cmd.context)),
        print_fact_results);
}

Outcome run(const client::ApiClient& c, Tell& cmd) {
    api::facts::Fact fact{std::move(cmd.predicate), std::move(cmd.args)};
    base::log::info(kTarget, "Writing {} to Vek", fact.to_string());
    if (auto r = api_impl::post_fact(c, fact); !r)
        return fail(std::move(r.error()));
    base::log::info(kTarget, "Success");
    return {};
}

Outcome run_family(const Invocation& invocation) {
    auto command = command_of(invocation.name, invocation.matches);
    if (!command)
        return std::unexpected(usage_error(std::move(command.error())));
    auto client = client::ApiClient::from_global_args(invocation.cli.connection);
    if (!client)
        return std::unexpected(failure(std::move(client.error())));
    return run_online_command(std::move(*command), std::move(*client));
}

} // namespace

Outcome run_online_command(OnlineCommand command, client::ApiClient client) {
    return std::visit(overloaded{
                          [&](AuthorizeLocal& cmd) { return run_authorize_local(client, cmd); },
                          [&](ActionsLocal& cmd) { return run_actions_local(client, cmd); },
                          [&](ListLocal& cmd) { return run_list_local(client, cmd); },
                          [&](Test& cmd) { return run_test(client, cmd); },
                          [&](auto& cmd) { return run(client, cmd); },
                      },
                      command);
}

} // namespace cli::commands::online

namespace cli::commands {

const Family kOnlineFamily{"online", online::declare, online::owns, online::run_family};

} // namespace cli::commands

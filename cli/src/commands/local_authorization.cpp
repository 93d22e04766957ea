// authorize-local, actions-local and list-local: the question goes to the service together with the
// data-binding file's text, and the service answers with the SQL that the application would run.
// The file is not read here beyond its bytes: its format is the service's business.

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>

#include <fmt/core.h>

#include "api/json.hpp"
#include "api/requests.hpp"
#include "base/log.hpp"
#include "cli/client/vek_api_impl.hpp"
#include "commands/online_runner.hpp"
#include "commands/results.hpp"

namespace cli::commands::online {

namespace {

namespace api_impl = client::vek_api_impl;

// Far above any real configuration; keeps a wrong path (a device, an endless pipe) from filling memory.
constexpr std::size_t kMaxDataBindingsBytes = std::size_t{64} << 20;

Outcome fail(std::string text) {
    return std::unexpected(failure(std::move(text)));
}

// The whole file as UTF-8 text, or the system's reason in its usual words.
std::expected<std::string, std::string> read_data_bindings(const std::string& path) {
    auto os_error = [&](int code) {
        return std::unexpected(
            api::PolicyReadError{path, std::error_code(code, std::system_category())}.to_string());
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return os_error(errno);
    std::string text;
    char buffer[1 << 16];
    while (true) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, n);
        if (text.size() > kMaxDataBindingsBytes)
            return std::unexpected(
                fmt::format("File too large (more than {} MiB)", kMaxDataBindingsBytes >> 20));
        if (n < sizeof buffer) {
            if (std::ferror(file.get()))
                return os_error(errno != 0 ? errno : EIO);
            break;
        }
    }
    if (!api::json::valid_utf8(text))
        return std::unexpected(
            api::PolicyReadError{path, std::make_error_code(std::errc::illegal_byte_sequence)}.to_string());
    return text;
}

void log_loading(const std::string& path) {
    base::log::info(kTarget, "Loading data bindings from {}...", path);
}

Outcome print_sql(const client::ApiClient& client, api_impl::Result<std::string> sql) {
    if (!sql)
        return fail(std::move(sql.error()));
    ResultWriter out(client.output());
    out.line(*sql);
    if (auto written = out.finish(); !written)
        return fail(std::move(written.error()));
    return {};
}

} // namespace

Outcome run_authorize_local(const client::ApiClient& client, AuthorizeLocal& cmd) {
    log_loading(cmd.data_bindings);
    std::string action = strip_string_type_prefix(std::move(cmd.action));
    if (!cmd.actor.id)
        return fail("actor can not be a wildcard");
    if (!cmd.resource.id)
        return fail("resource can not be a wildcard");
    auto bindings = read_data_bindings(cmd.data_bindings);
    if (!bindings)
        return fail(std::move(bindings.error()));
    return print_sql(client, api_impl::authorize_local(client, cmd.actor.type.value_or(""), *cmd.actor.id,
                                                       std::move(action), cmd.resource.type.value_or(""),
                                                       *cmd.resource.id, std::move(cmd.context),
                                                       std::move(*bindings)));
}

Outcome run_actions_local(const client::ApiClient& client, ActionsLocal& cmd) {
    log_loading(cmd.data_bindings);
    if (!cmd.actor.id)
        return fail("actor can not be a wildcard");
    if (!cmd.resource.id)
        return fail("resource can not be a wildcard");
    auto bindings = read_data_bindings(cmd.data_bindings);
    if (!bindings)
        return fail(std::move(bindings.error()));
    return print_sql(client, api_impl::actions_local(client, cmd.actor.type.value_or(""), *cmd.actor.id,
                                                     cmd.resource.type.value_or(""), *cmd.resource.id,
                                                     std::move(cmd.context), std::move(*bindings)));
}

Outcome run_list_local(const client::ApiClient& client, ListLocal& cmd) {
    log_loading(cmd.data_bindings);
    if (cmd.resource_type.find(':') != std::string::npos && cmd.resource_type.find("::") == std::string::npos)
        return fail("resource type should be a type name");
    if (!cmd.actor.id)
        return fail("actor can not be a wildcard");
    auto bindings = read_data_bindings(cmd.data_bindings);
    if (!bindings)
        return fail(std::move(bindings.error()));
    // Unlike authorize-local, the action is sent exactly as written.
    return print_sql(client, api_impl::list_local(client, cmd.actor.type.value_or(""), *cmd.actor.id,
                                                  std::move(cmd.action), std::move(cmd.resource_type),
                                                  std::move(cmd.context), std::move(cmd.column),
                                                  std::move(*bindings)));
}

} // namespace cli::commands::online

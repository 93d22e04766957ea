#pragma once

// Running a parsed online command against the service. One process runs one command with one client.

#include "cli/client/api_client.hpp"
#include "commands/family.hpp"
#include "commands/online.hpp"

namespace cli::commands::online {

// Prints the answer on standard output and returns, or returns the text that the fatal path shows.
Outcome run_online_command(OnlineCommand command, client::ApiClient client);

// authorize-local, actions-local, list-local: the service answers with SQL, which is printed.
Outcome run_authorize_local(const client::ApiClient& client, AuthorizeLocal& command);
Outcome run_actions_local(const client::ApiClient& client, ActionsLocal& command);
Outcome run_list_local(const client::ApiClient& client, ListLocal& command);

// `policy` with files (upload or preview) and `test`.
Outcome run_policy_files(const client::ApiClient& client, Policy& command);
Outcome run_test(const client::ApiClient& client, Test& command);

} // namespace cli::commands::online

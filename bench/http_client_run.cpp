// The service client as a whole process, for comparison with curl against the same fake:
//   http_client_run authorize URL        one authorize-shaped POST, prints "Allowed" or "Denied"
//   http_client_run sequential URL N     N such POSTs in one process on one kept-alive connection
#include <cstdlib>
#include <iostream>
#include <string>

#include <api/facts.hpp>
#include <api/requests.hpp>
#include <api/results.hpp>
#include <cli/client/api_client.hpp>

namespace {

api::AuthorizeQuery query() {
    api::AuthorizeQuery q;
    q.actor_type = "User";
    q.actor_id = "alice";
    q.action = "read";
    q.resource_type = "Repo";
    q.resource_id = "acme";
    return q;
}

int authorize(const cli::client::ApiClient& client) {
    auto response = client.post_json("/api/authorize", query(), true);
    if (!response) {
        std::cerr << "Error: " << response.error().text << "\n";
        return 1;
    }
    auto result = cli::client::json_body<api::AuthorizeResult>(*response);
    if (!result) {
        std::cerr << "Error: " << result.error().chain_text() << "\n";
        return 1;
    }
    std::cout << (result->allowed ? "Allowed" : "Denied") << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    cli::client::init_transport();
    if (argc < 3) {
        std::cerr << "usage: http_client_run authorize|sequential URL [N]\n";
        return 2;
    }
    const std::string mode = argv[1];
    cli::client::ConnectionConfig config;
    config.vek_url = argv[2];
    config.vek_auth = "bench-key";
    auto client = cli::client::ApiClient::from_global_args(config);
    if (!client) {
        std::cerr << "Error: " << client.error() << "\n";
        return 1;
    }
    if (mode == "authorize")
        return authorize(*client);
    const long n = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1000;
    for (long i = 0; i < n; ++i)
        if (authorize(*client) != 0)
            return 1;
    return 0;
}

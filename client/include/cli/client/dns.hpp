#pragma once

// Name resolution against the name servers the user gave (--dns-servers), instead of the operating
// system's resolver. Lookups go over plain DNS (UDP, with TCP for truncated answers) through c-ares;
// the transport hands the addresses to libcurl, so every connection of the client uses them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli::client {

// Public resolvers that look up entries given as host names, once, when the resolver is built.
inline constexpr std::string_view kBootstrapNameServers[] = {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888",
                                                             "2001:4860:4860::8844"};

class CustomDnsResolver {
public:
    struct Options {
        // Where entries that are host names are looked up; empty means kBootstrapNameServers.
        std::vector<std::string> bootstrap_servers;
        // The port of every name server (53 outside tests).
        std::uint16_t port = 53;
    };

    // Turns the entries (IP addresses or host names) into the list of name servers. An IP address is
    // taken as it is; a host name is replaced by all of its addresses. An entry that is neither (an
    // address with a port, a name that does not resolve) is dropped with a WARN naming it.
    static std::expected<std::shared_ptr<CustomDnsResolver>, std::string>
    create(std::span<const std::string> entries, Options options);
    static std::expected<std::shared_ptr<CustomDnsResolver>, std::string>
    create(std::span<const std::string> entries) {
        return create(entries, Options{});
    }

    ~CustomDnsResolver();

    const std::vector<std::string>& name_servers() const { return name_servers_; }

    // The host's addresses (IP texts, in the answer's order). An IP-address host, and localhost, are
    // answered without a query. The name servers are asked in order; a negative answer from one does not stop
    // the others from being asked. Answers are kept for their time to live.
    std::expected<std::vector<std::string>, std::string> resolve(std::string_view host);

private:
    CustomDnsResolver(std::vector<std::string> name_servers, std::uint16_t port)
        : name_servers_(std::move(name_servers)), port_(port) {}

    struct Cached {
        std::vector<std::string> addresses;
        std::chrono::steady_clock::time_point expires;
    };
    std::vector<std::string> name_servers_;
    std::uint16_t port_;
    std::mutex mutex_; // one lookup at a time: a c-ares channel is not shared between threads
    std::map<std::string, Cached, std::less<>> cache_;
};

// Whether the text is an IPv4 or IPv6 address (no brackets, no port).
bool is_ip_address(std::string_view text);

} // namespace cli::client

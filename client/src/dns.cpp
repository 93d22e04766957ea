/*
 * Resolves host names by asking configured name servers through c-ares. create() first turns the
 * entries into IP addresses, looking up host names among them through the bootstrap servers;
 * resolve() then asks these addresses one after another and caches answers for their time to live.
 * Both use Channel, whose lookup() runs c-ares in a poll loop until on_addrinfo() reports a
 * result, so calls can block. resolve() holds the mutex while it asks, so lookups on one resolver
 * wait for each other.
 */
#include "cli/client/dns.hpp"

#include <algorithm>
#include <cstring>

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>

#include "http_log.hpp"

namespace cli::client {

bool is_ip_address(std::string_view text) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN)
        return false;
    const std::string owned(text);
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, owned.c_str(), buf) == 1 || inet_pton(AF_INET6, owned.c_str(), buf) == 1;
}

namespace {

// Whether the text can be a DNS name at all (so that junk such as "192.0.2.1:53" is never sent).
bool plausible_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

struct LookupResult {
    int status = ARES_ENOTFOUND;
    std::vector<std::string> addresses;
    int ttl = 0;
    bool done = false;
};

void on_addrinfo(void* arg, int status, int, ares_addrinfo* info) {
    auto* r = static_cast<LookupResult*>(arg);
    r->done = true;
    r->status = status;
    if (status == ARES_SUCCESS && info != nullptr) {
        // The smallest TTL of the usable addresses wins, so that none is cached beyond its time:
        // 300 and 60 give 60. -1 means that none has been seen yet.
        int ttl = -1;
        for (ares_addrinfo_node* n = info->nodes; n != nullptr; n = n->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            if (n->ai_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
            else if (n->ai_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, text,
                          sizeof text);
            else
                continue;
            if (std::find(r->addresses.begin(), r->addresses.end(), text) == r->addresses.end())
                r->addresses.emplace_back(text);
            ttl = ttl < 0 ? n->ai_ttl : std::min(ttl, n->ai_ttl);
        }
        r->ttl = std::max(ttl, 0);
        // An answer with neither IPv4 nor IPv6 addresses counts as a failure, so callers that see
        // ARES_SUCCESS can rely on a non-empty list.
        if (r->addresses.empty())
            r->status = ARES_ENODATA;
    }
    if (info != nullptr)
        ares_freeaddrinfo(info);
}

// A channel that asks exactly the given servers (no hosts file, no search domains).
class Channel {
public:
    Channel(const std::vector<std::string>& servers, std::uint16_t port) {
        ares_options opts{};
        char lookups[] = "b";
        opts.lookups = lookups;
        opts.ndomains = 0;
        opts.domains = nullptr;
        int mask = ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
        status_ = ares_init_options(&channel_, &opts, mask);
        if (status_ != ARES_SUCCESS)
            return;
        std::string csv;
        for (const std::string& s : servers) {
            if (!csv.empty())
                csv += ',';
            // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with
            // port 53 becomes "[::1]:53".
            csv += s.find(':') != std::string::npos ? fmt::format("[{}]:{}", s, port)
                                                    : fmt::format("{}:{}", s, port);
        }
        status_ = ares_set_servers_ports_csv(channel_, csv.c_str());
    }
    ~Channel() {
        if (channel_ != nullptr)
            ares_destroy(channel_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    LookupResult lookup(const std::string& host) {
        LookupResult r;
        if (status_ != ARES_SUCCESS) {
            r.status = status_;
            return r;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        // c-ares keeps a pointer to the local r, so this function must not return before the
        // callback has set done. The callback may already run inside this call, and then the loop
        // is skipped.
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &on_addrinfo, &r);
        while (!r.done) {
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
            pollfd fds[ARES_GETSOCK_MAXNUM];
            nfds_t count = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, i))
                    events |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i))
                    events |= POLLOUT;
                if (events != 0)
                    fds[count++] = pollfd{socks[i], events, 0};
            }
            timeval tv{};
            timeval* wait = ares_timeout(channel_, nullptr, &tv);
            // Waits until the next c-ares deadline, for example 1 s and 500000 microseconds as
            // 1500 ms, or one second when no deadline is pending.
            const int timeout_ms = wait ? static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) : 1000;
            const int ready = poll(fds, count, timeout_ms);
            // Reached on a time-out and also when poll() fails, for instance through a signal.
            // Letting c-ares check its deadlines here is what ends a lookup when a server stays
            // silent.
            if (ready <= 0) {
                ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs
                continue;
            }
            for (nfds_t i = 0; i < count; ++i) {
                // Errors and hang-ups count as readable so that c-ares reads the socket and
                // notices the failure; left unhandled, they would make poll() return at once again
                // and again.
                const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
                const bool writable = fds[i].revents & POLLOUT;
                if (readable || writable)
                    ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD,
                                    writable ? fds[i].fd : ARES_SOCKET_BAD);
            }
        }
        return r;
    }

private:
    ares_channel channel_ = nullptr;
    int status_ = ARES_SUCCESS;
};

void warn_dropped(std::string_view entry, std::string_view reason) {
    if (http_log::enabled(http_log::Level::Warn, http_log::kDnsTarget))
        http_log::emit(http_log::Level::Warn, http_log::kDnsTarget,
                       fmt::format("Ignoring DNS server \"{}\": {}", entry, reason));
}

} // namespace

std::expected<std::shared_ptr<CustomDnsResolver>, std::string>
CustomDnsResolver::create(std::span<const std::string> entries, Options options) {
    std::vector<std::string> bootstrap = options.bootstrap_servers;
    if (bootstrap.empty())
        for (std::string_view s : kBootstrapNameServers)
            bootstrap.emplace_back(s);
    std::unique_ptr<Channel> bootstrap_channel;

    std::vector<std::string> servers;
    // Unusable entries are dropped with a warning and do not fail the call, so the list may end up
    // empty. A host name may add several servers. It is looked up only here, so later changes of
    // its addresses are not followed.
    for (const std::string& entry : entries) {
        if (is_ip_address(entry)) {
            servers.push_back(entry);
            continue;
        }
        if (!plausible_host_name(entry)) {
            warn_dropped(entry, "not an IP address or a host name");
            continue;
        }
        // Made on first need, so a list of plain IP addresses causes no bootstrap queries.
        if (!bootstrap_channel)
            bootstrap_channel = std::make_unique<Channel>(bootstrap, options.port);
        LookupResult r = bootstrap_channel->lookup(entry);
        if (r.status != ARES_SUCCESS) {
            warn_dropped(entry, fmt::format("the host name did not resolve: {}", ares_strerror(r.status)));
            continue;
        }
        servers.insert(servers.end(), r.addresses.begin(), r.addresses.end());
    }
    return std::shared_ptr<CustomDnsResolver>(new CustomDnsResolver(std::move(servers), options.port));
}

CustomDnsResolver::~CustomDnsResolver() = default;

std::expected<std::vector<std::string>, std::string> CustomDnsResolver::resolve(std::string_view host) {
    if (is_ip_address(host))
        return std::vector<std::string>{std::string(host)};
    // Loopback names are answered here, as name servers must not be asked for them.
    std::string lower(host);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with('.'))
        lower.pop_back();
    if (lower == "localhost" || lower.ends_with(".localhost"))
        return std::vector<std::string>{"127.0.0.1", "::1"};
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (auto it = cache_.find(host); it != cache_.end() && it->second.expires > now)
        return it->second.addresses;
    if (name_servers_.empty())
        return std::unexpected(std::string("no name servers to ask"));

    const std::string name(host);
    std::string last_error;
    // Each server in turn: a negative answer from one is not the last word.
    for (const std::string& server : name_servers_) {
        // One server per channel, since c-ares given the whole list could take a negative answer
        // from one server as final.
        Channel channel({server}, port_);
        LookupResult r = channel.lookup(name);
        if (r.status == ARES_SUCCESS) {
            // Copied into the cache before the list is moved out below. The time counts from
            // before the query, so an entry does not outlive its TTL; with a TTL of 0 it has
            // expired at once and the next call asks again. Failures are not cached.
            cache_[name] = Cached{r.addresses, now + std::chrono::seconds(r.ttl)};
            return std::move(r.addresses);
        }
        last_error = fmt::format("{}: {}", name, ares_strerror(r.status));
    }
    return std::unexpected(std::move(last_error));
}

} // namespace cli::client

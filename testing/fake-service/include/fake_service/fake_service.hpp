#pragma once

// A scripted, in-process fake of the Vek service for tests.
//
//     fake_service::FakeService fake;                       // http://127.0.0.1:<free port>
//     fake.on("POST", "/api/authorize", fake_service::Answer::json(200, R"({"allowed":true})"));
//     ... run the client or the built program against fake.url() ...
//     auto req = fake.only_request();                        // exactly one request came
//     EXPECT_EQ(req.header("X-Vek-Client-Id"), "cli");
//
// Answers are scripted per method and path: each request takes the next answer of its route's script,
// and the last one repeats; scripting a route again replaces its script. A route may also answer through a
// function of the request. Requests of routes with no script get 404 with a JSON message naming the route.
// Every request is recorded (method, path, raw query, headers, body, client port) in arrival order.
//
// HTTPS: `FakeService::https(pki)` serves with a certificate for localhost and 127.0.0.1 issued by the
// throwaway CA of a `TestPki` (made at test time), so a client given `pki.ca_path()` trusts it and a
// client without it does not. `TestPki` also makes a second CA that nothing trusts.
//
// `RawServer` answers each connection with scripted bytes (malformed headers, bodies cut short, closed
// connections); `FakeDns` is a UDP name server that answers A queries for the names it is given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fake_service {

struct Answer {
    int status = 200;
    // Sent as given; a body without a Content-Type header is sent as application/json.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};

    static Answer json(int status, std::string body) { return Answer{status, {}, std::move(body), {}}; }
    Answer&& with_header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
    Answer&& after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
};

struct RecordedRequest {
    std::string method;
    std::string path;  // without the query
    std::string query; // the raw query text as sent, without "?"; empty when there was none
    bool has_query = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = 0;

    // The first value of a header (names compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

using Handler = std::function<Answer(const RecordedRequest&)>;

class TestPki;

class FakeService {
public:
    FakeService();
    // Serves HTTPS with the PKI's server certificate (or the untrusted CA's, with `untrusted`).
    static std::unique_ptr<FakeService> https(const TestPki& pki, bool untrusted = false);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:PORT" (or https://localhost:PORT for HTTPS).
    std::string url() const;
    int port() const { return port_; }

    // Scripts the route (replacing its earlier script): the answers in turn, the last one repeating.
    void on(std::string method, std::string path, Answer answer);
    void on(std::string method, std::string path, std::vector<Answer> answers);
    void on(std::string method, std::string path, Handler handler);
    // The answer of every route without a script of its own.
    void otherwise(Answer answer);

    std::vector<RecordedRequest> requests() const;
    // The one request received; throws (failing the test) when there were none or several.
    RecordedRequest only_request() const;
    // Number of distinct connections the requests came on.
    std::size_t connection_count() const;
    void clear_requests();

private:
    struct Impl;
    explicit FakeService(std::unique_ptr<Impl> impl);
    void start();
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool https_ = false;
    std::thread thread_;
};

// A throwaway certificate authority with a server certificate for localhost and 127.0.0.1, and a
// second, untrusted CA with a server certificate of its own; PEM files in a fresh temporary directory
// that is removed with the object.
class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& dir() const { return dir_; }
    std::string ca_path() const { return dir_ + "/ca.pem"; }
    std::string server_cert_path() const { return dir_ + "/server.pem"; }
    std::string server_key_path() const { return dir_ + "/server-key.pem"; }
    std::string untrusted_ca_path() const { return dir_ + "/other-ca.pem"; }
    std::string untrusted_cert_path() const { return dir_ + "/other-server.pem"; }
    std::string untrusted_key_path() const { return dir_ + "/other-server-key.pem"; }
    // Writes a file in the PKI's directory and returns its path.
    std::string write(const std::string& name, std::string_view content) const;
    std::string read(const std::string& path) const;

private:
    std::string dir_;
};

// Answers each accepted connection with the next scripted bytes after reading the request head (and a
// body of declared length); then closes the connection unless `keep_open` is set.
class RawServer {
public:
    struct Reply {
        std::string bytes;
        bool keep_open = false;
    };
    explicit RawServer(std::vector<Reply> replies);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url() const;
    int port() const { return port_; }
    std::size_t connections() const;

private:
    void run();
    std::vector<Reply> replies_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::size_t accepted_ = 0;
    std::vector<int> open_fds_;
    std::thread thread_;
};

// A UDP name server on 127.0.0.1: A queries for the given names get the given IPv4 address, AAAA
// queries for them an empty answer, other names "no such name".
class FakeDns {
public:
    explicit FakeDns(std::map<std::string, std::string> a_records, std::uint32_t ttl = 60);
    ~FakeDns();
    FakeDns(const FakeDns&) = delete;
    FakeDns& operator=(const FakeDns&) = delete;

    int port() const { return port_; }
    // The names asked, in order (one entry per query, A and AAAA alike).
    std::vector<std::string> queries() const;

private:
    void run();
    std::map<std::string, std::string> records_;
    std::uint32_t ttl_;
    int fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> queries_;
    std::thread thread_;
};

} // namespace fake_service

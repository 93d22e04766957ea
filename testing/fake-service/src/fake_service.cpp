#include "fake_service/fake_service.hpp"

#include <deque>

#include <fmt/core.h>
#include <httplib.h>

namespace fake_service {

namespace {
constexpr const char* kOriginalMethod = "X-Fake-Original-Method";
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct Route {
    std::deque<Answer> answers;
    Handler handler;
};

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name))
            return v;
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
        n += iequals(h.first, name) ? 1 : 0;
    return n;
}

struct FakeService::Impl {
    std::unique_ptr<httplib::Server> server;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::optional<Answer> otherwise;
    std::vector<RecordedRequest> requests;

    Answer answer_for(const RecordedRequest& req) {
        Handler handler;
        Answer answer;
        {
            std::lock_guard lock(mutex);
            requests.push_back(req);
            auto it = routes.find({req.method, req.path});
            if (it == routes.end()) {
                if (otherwise)
                    return *otherwise;
                return Answer::json(404, fmt::format(R"({{"message":"no scripted answer for {} {}"}})",
                                                     req.method, req.path));
            }
            Route& route = it->second;
            if (route.handler) {
                handler = route.handler;
            } else {
                answer = route.answers.front();
                if (route.answers.size() > 1)
                    route.answers.pop_front();
            }
        }
        return handler ? handler(req) : answer;
    }

    void handle(const httplib::Request& in, httplib::Response& out) {
        RecordedRequest req;
        req.method = in.method;
        if (auto original = in.get_header_value(kOriginalMethod); !original.empty())
            req.method = original;
        req.path = in.path;
        if (auto q = in.target.find('?'); q != std::string::npos) {
            req.has_query = true;
            req.query = in.target.substr(q + 1);
        }
        for (const auto& [n, v] : in.headers)
            if (n != kOriginalMethod)
                req.headers.emplace_back(n, v);
        req.body = in.body;
        req.remote_port = in.remote_port;
        Answer answer = answer_for(req);
        if (answer.delay.count() > 0)
            std::this_thread::sleep_for(answer.delay);
        out.status = answer.status;
        std::string content_type;
        for (const auto& [n, v] : answer.headers) {
            if (iequals(n, "Content-Type"))
                content_type = v;
            else
                out.headers.emplace(n, v);
        }
        if (content_type.empty() && !answer.body.empty())
            content_type = "application/json";
        if (!answer.body.empty() || !content_type.empty())
            out.set_content(answer.body, content_type.c_str());
    }
};

FakeService::FakeService() : FakeService(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    start();
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakeService> FakeService::https(const TestPki& pki, bool untrusted) {
    auto impl = std::make_unique<Impl>();
    const std::string cert = untrusted ? pki.untrusted_cert_path() : pki.server_cert_path();
    const std::string key = untrusted ? pki.untrusted_key_path() : pki.server_key_path();
    impl->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    std::unique_ptr<FakeService> fake(new FakeService(std::move(impl)));
    fake->https_ = true;
    fake->start();
    return fake;
}

void FakeService::start() {
    httplib::Server& server = *impl_->server;
    // Many concurrent requests (worker-pool tests) and long kept-alive connections (reuse tests).
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_keep_alive_max_count(1'000'000);
    server.set_keep_alive_timeout(30);
    server.set_tcp_nodelay(true); // no delayed-ACK stall between an answer's head and its body
    auto handler = [this](const httplib::Request& in, httplib::Response& out) { impl_->handle(in, out); };
    // The server library reads no body of a GET, which would leave it on the kept-alive connection as
    // the start of the next request. A GET that announces a body is routed as a POST (so that the body
    // is read) and recorded under its own method.
    server.set_pre_routing_handler([](const httplib::Request& in, httplib::Response&) {
        if (in.method == "GET" && !in.get_header_value("Content-Length").empty() &&
            in.get_header_value("Content-Length") != "0") {
            auto& req = const_cast<httplib::Request&>(in);
            req.headers.emplace(kOriginalMethod, "GET");
            req.method = "POST";
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("the fake service could not bind a port");
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    // The socket already listens (bound above), so connections queue until the loop accepts them; wait
    // for the loop anyway so that stop() always finds it running.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
    impl_->server->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string FakeService::url() const {
    return https_ ? fmt::format("https://localhost:{}", port_) : fmt::format("http://127.0.0.1:{}", port_);
}

void FakeService::on(std::string method, std::string path, Answer answer) {
    on(std::move(method), std::move(path), std::vector<Answer>{std::move(answer)});
}

void FakeService::on(std::string method, std::string path, std::vector<Answer> answers) {
    if (answers.empty())
        throw std::logic_error("a scripted route needs at least one answer");
    std::lock_guard lock(impl_->mutex);
    Route& route = impl_->routes[{std::move(method), std::move(path)}];
    route.handler = nullptr;
    route.answers.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void FakeService::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    Route& route = impl_->routes[{std::move(method), std::move(path)}];
    route.answers.clear();
    route.handler = std::move(handler);
}

void FakeService::otherwise(Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->otherwise = std::move(answer);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

RecordedRequest FakeService::only_request() const {
    auto all = requests();
    if (all.size() != 1)
        throw std::logic_error(fmt::format("expected exactly one request, the fake received {}", all.size()));
    return all.front();
}

std::size_t FakeService::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    std::set<int> ports;
    for (const auto& r : impl_->requests)
        ports.insert(r.remote_port);
    return ports.size();
}

void FakeService::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

} // namespace fake_service

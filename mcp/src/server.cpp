// The connection: the handshake, then every request on a worker of its own, answered through one writer
// as soon as it completes.

#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <base/log.hpp>
#include <fmt/core.h>
#include <vek/build_info.hpp>

#include "instructions.hpp"
#include "mcp/server.hpp"
#include "tools.hpp"
#include "transport.hpp"

namespace cli::mcp {

namespace {

using api::json::Tree;

constexpr std::string_view kTarget = "cli::mcp::server";
// The newest protocol version the server speaks; older clients get their own.
constexpr std::string_view kProtocolVersion = "2025-03-26";
// Messages are small (policies travel as file paths); a longer line is refused, not buffered.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

struct Message {
    enum class Kind { Request, Notification, Response };
    Kind kind = Kind::Notification;
    Tree id;
    std::string method;
    std::optional<Tree> params;
    std::string text; // the line as received, for messages about it
};

struct Invalid {
    int code = kInvalidRequest;
    std::string message;
    Tree id; // null when the message's id could not be read
};

// A line as a JSON-RPC message of the client: a request (method and id), a notification (method, no id)
// or a response to a request of ours (the server sends none, so responses are dropped).
std::expected<Message, Invalid> decode(std::string text) {
    auto parsed = api::json::parse_tree(text);
    if (!parsed)
        return std::unexpected(Invalid{kParseError, "Parse error: " + parsed.error().to_string(), nullptr});
    Tree& tree = *parsed;
    if (!tree.is_object())
        return std::unexpected(
            Invalid{kInvalidRequest, "Invalid request: a message is a JSON object", nullptr});
    Message m;
    const bool has_id = tree.contains("id");
    if (has_id) {
        const Tree& id = tree["id"];
        if (id.is_string() || id.is_number_integer() || id.is_number_unsigned())
            m.id = id;
        else
            return std::unexpected(
                Invalid{kInvalidRequest, "Invalid request: `id` must be a string or an integer", nullptr});
    }
    if (!tree.contains("jsonrpc") || tree["jsonrpc"] != "2.0")
        return std::unexpected(Invalid{kInvalidRequest, "Invalid request: `jsonrpc` must be \"2.0\"", m.id});
    if (tree.contains("method")) {
        if (!tree["method"].is_string())
            return std::unexpected(
                Invalid{kInvalidRequest, "Invalid request: `method` must be a string", m.id});
        m.method = tree["method"].get<std::string>();
        m.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
        if (tree.contains("params"))
            m.params = tree["params"];
    } else if (has_id && (tree.contains("result") || tree.contains("error"))) {
        m.kind = Message::Kind::Response;
    } else {
        return std::unexpected(Invalid{kInvalidRequest, "Invalid request: a message needs a `method`", m.id});
    }
    m.text = std::move(text);
    return m;
}

std::string reply_result(const Tree& id, Tree result) {
    Tree out = Tree::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["result"] = std::move(result);
    return out.dump();
}

std::string reply_error(const Tree& id, const ProtocolError& error) {
    Tree e = Tree::object();
    e["code"] = error.code;
    e["message"] = error.message;
    if (error.data)
        e["data"] = *error.data;
    Tree out = Tree::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["error"] = std::move(e);
    return out.dump();
}

Tree description(std::string_view version) {
    Tree d = Tree::object();
    d["protocolVersion"] = version;
    d["capabilities"] = Tree{{"tools", Tree::object()}};
    d["serverInfo"] = Tree{{"name", "vek-cloud-mcp"}, {"version", vek::kVersion}};
    d["instructions"] = kInstructions;
    return d;
}

std::string negotiated_version(const std::optional<Tree>& params) {
    if (params && params->is_object() && params->contains("protocolVersion") &&
        (*params)["protocolVersion"].is_string()) {
        std::string requested = (*params)["protocolVersion"].get<std::string>();
        if (requested < kProtocolVersion)
            return requested;
    }
    return std::string(kProtocolVersion);
}

// A bounded set of worker threads: a request waits for a free one only when as many are running as the
// limit allows. Finishing drains what was submitted, so no answer is lost when the input ends.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t max) : max_(max == 0 ? 1 : max) {}
    ~WorkerPool() { finish(); }

    void submit(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < max_; });
        queue_.push_back(std::move(job));
        if (idle_ == 0 && threads_.size() < max_)
            threads_.emplace_back([this] { loop(); });
        else
            work_.notify_one();
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (queue_.empty())
                return;
            std::function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            space_.notify_one();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::size_t max_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable space_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class Server {
public:
    explicit Server(ServerOptions options)
        : options_(std::move(options)), writer_(options_.output_fd), ctx_{*options_.service} {}

    std::expected<void, std::string> run();

private:
    std::expected<void, std::string> handshake(LineReader& reader);
    void serve(Message message);
    std::expected<Tree, ProtocolError> answer(const Message& m);
    void send(const std::string& line);

    ServerOptions options_;
    LineWriter writer_;
    ToolCatalogue catalogue_;
    ToolContext ctx_;
};

void Server::send(const std::string& line) {
    if (auto failed = writer_.write_line(line))
        base::log::error(kTarget, "Failed to write a message: {}", *failed);
}

std::expected<void, std::string> Server::handshake(LineReader& reader) {
    auto next_message = [&](std::string_view awaited) -> std::expected<Message, std::string> {
        for (;;) {
            auto line = reader.next();
            if (!line)
                return std::unexpected(fmt::format("connection closed: {}", awaited));
            if (line->too_long || line->text.empty())
                continue;
            auto m = decode(line->text);
            if (!m) {
                base::log::debug(kTarget, "Failed to parse message {}: {}", line->text, m.error().message);
                continue;
            }
            return std::move(*m);
        }
    };
    auto init = next_message("initialized request");
    if (!init)
        return std::unexpected(init.error());
    if (init->kind != Message::Kind::Request || init->method != "initialize")
        return std::unexpected("expect initialized request, but received: " + init->text);
    if (auto failed =
            writer_.write_line(reply_result(init->id, description(negotiated_version(init->params)))))
        return std::unexpected(
            fmt::format("Send message error {}, when {}", *failed, "sending initialize response"));
    auto initialized = next_message("initialize notification");
    if (!initialized)
        return std::unexpected(initialized.error());
    if (initialized->kind != Message::Kind::Notification ||
        initialized->method != "notifications/initialized")
        return std::unexpected("expect initialized notification, but received: " + initialized->text);
    base::log::info(kTarget, "client initialized");
    return {};
}

std::expected<Tree, ProtocolError> Server::answer(const Message& m) {
    if (m.method == "initialize")
        return description(kProtocolVersion);
    if (m.method == "ping")
        return Tree::object();
    if (m.method == "tools/list")
        return catalogue_.list();
    if (m.method == "prompts/list")
        return Tree{{"prompts", Tree::array()}};
    if (m.method == "resources/list")
        return Tree{{"resources", Tree::array()}};
    if (m.method == "resources/templates/list")
        return Tree{{"resourceTemplates", Tree::array()}};
    if (m.method == "tools/call") {
        if (!m.params || !m.params->is_object() || !m.params->contains("name") ||
            !(*m.params)["name"].is_string())
            return std::unexpected(ProtocolError{kInvalidParams, "tools/call needs the tool's `name`"});
        std::optional<Tree> arguments;
        if (m.params->contains("arguments") && !(*m.params)["arguments"].is_null()) {
            if (!(*m.params)["arguments"].is_object())
                return std::unexpected(ProtocolError{kInvalidParams, "tool `arguments` must be an object"});
            arguments = (*m.params)["arguments"];
        }
        return catalogue_.call(ctx_, (*m.params)["name"].get<std::string>(), arguments);
    }
    // Features this server does not offer and methods of newer protocol versions alike: the client learns
    // that the method is not served, and the connection goes on.
    return std::unexpected(ProtocolError{kMethodNotFound, m.method});
}

void Server::serve(Message message) {
    std::expected<Tree, ProtocolError> result = [&]() -> std::expected<Tree, ProtocolError> {
        try {
            return answer(message);
        } catch (const std::exception& e) {
            // A fault inside an operation answers its request; the server keeps serving.
            return std::unexpected(
                ProtocolError{kInternalError, fmt::format("internal error: {}", e.what())});
        }
    }();
    send(result ? reply_result(message.id, std::move(*result)) : reply_error(message.id, result.error()));
}

std::expected<void, std::string> Server::run() {
    LineReader reader(options_.input_fd, kMaxLine);
    WorkerPool workers(options_.max_in_flight);
    if (auto shook = handshake(reader); !shook) {
        base::log::error(kTarget, "Serving error: {}", shook.error());
        return shook;
    }
    while (auto line = reader.next()) {
        if (line->too_long) {
            send(reply_error(nullptr, ProtocolError{kParseError, "Parse error: message too long"}));
            continue;
        }
        if (line->text.empty())
            continue;
        auto message = decode(line->text);
        if (!message) {
            base::log::debug(kTarget, "Failed to parse message {}: {}", line->text, message.error().message);
            send(reply_error(message.error().id,
                             ProtocolError{message.error().code, message.error().message}));
            continue;
        }
        switch (message->kind) {
        case Message::Kind::Request:
            workers.submit([this, m = std::move(*message)]() mutable { serve(std::move(m)); });
            break;
        case Message::Kind::Notification:
            // Cancellation, progress and root changes need nothing from this server; unknown ones are
            // ignored.
            base::log::debug(kTarget, "notification {}", message->method);
            break;
        case Message::Kind::Response:
            break;
        }
    }
    // Answers of requests still running are not lost when the input ends.
    workers.finish();
    return {};
}

} // namespace

std::expected<void, std::string> run(ServerOptions options) {
    // A client that goes away must not kill the process in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    Server server(std::move(options));
    return server.run();
}

} // namespace cli::mcp

// The assistant-tool server as a whole process (`vek-cloud experimental mcp`) against the scripted fake
// of the service:
//   - 20 concurrent `authorize` calls while the service takes 200 ms per answer: the time from sending
//     them to the last answer, against the 200 ms that one answer takes;
//   - 1,000 sequential `authorize` calls: the time per call and the connections the service accepted.
//
//   build/bench/mcp_server_bench [path to vek-cloud]

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fake_service/fake_service.hpp>
#include <fmt/core.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the tool server as a child and talks to it in JSON-RPC, one message per line in each
// direction.
class Server {
public:
    Server(const std::string& program, const std::string& url) {
        int in[2], out[2];
        // Close-on-exec keeps all four pipe ends out of the child, apart from the copies dup2
        // makes as 0 and 1, which do not inherit the flag. The child thus holds no write end of
        // its own input and sees end of file once to_ is closed.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // This is the child's entire environment; nothing is inherited, so the caller's own
        // settings cannot alter the result.
        std::vector<std::string> env = {"VEK_URL=" + url, "VEK_AUTH=bench-key",
                                        "DISABLE_SELF_UPDATE_CHECK=true", "NO_COLOR=1", "HOME=/nonexistent"};
        std::vector<char*> envp;
        // These pointers refer into env, so env must not change or go away before the spawn.
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {program, "-q", "experimental", "mcp"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // The handshake is finished here, outside the timed part. Only initialize has an id and so
        // gets an answer; reading that line means that the lines read later belong to the calls.
        send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
        send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        (void)line();
    }
    // Closing the input tells the server to finish, so it must come before the wait. The output
    // stays open until the process has ended, so that its last writes still find a reader.
    ~Server() {
        close(to_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(from_);
    }

    void send(const std::string& message) {
        // The newline marks the end of the message, so the message itself must not contain one.
        std::string text = message + "\n";
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = write(to_, text.data() + done, text.size() - done);
            if (n <= 0)
                std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    // Returns the next line without its newline, blocking until it is complete. End of file or a
    // read error aborts.
    std::string line() {
        for (;;) {
            // The buffer is searched before reading, because one read can bring several answers;
            // reading first could block while a full line is already here.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            char chunk[65536];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                std::abort();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = 0;
    int to_ = -1;
    int from_ = -1;
    // Bytes read but not yet returned: possibly several lines, the last one perhaps incomplete.
    std::string buffer_;
};

// The id serves both as the request id and in the actor's name, so id 7 asks about "u7" and no two
// calls of a run are the same. Doubled braces come out of fmt as single ones.
std::string authorize_call(int id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"authorize",)"
                       R"("arguments":{{"actor_type":"User","actor_id":"u{}","action":"read",)"
                       R"("resource_type":"Repo","resource_id":"r"}}}}}})",
                       id, id);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : VEK_BENCH_VEK_CLOUD;
    {
        fake_service::FakeService fake;
        fake.on("POST", "/api/authorize",
                fake_service::Answer::json(200, R"({"allowed":true})").after(std::chrono::milliseconds(200)));
        // Declared after the fake and therefore destroyed first, so the service is still there
        // while the server shuts down.
        Server server(program, fake.url());
        const auto start = Clock::now();
        // All calls are sent before any answer is read. The answers are only counted, so their
        // order does not matter. Full overlap would give about 200 ms, or 1.00x; one after another
        // they would take 4000 ms, or 20.00x.
        for (int i = 1; i <= 20; ++i)
            server.send(authorize_call(i));
        for (int i = 1; i <= 20; ++i)
            (void)server.line();
        const double total = ms_since(start);
        fmt::print("20 concurrent calls, 200 ms each: {:.0f} ms in all ({:.2f}x one answer)\n", total,
                   total / 200.0);
    }
    {
        fake_service::FakeService fake;
        fake.on("POST", "/api/authorize", fake_service::Answer::json(200, R"({"allowed":true})"));
        Server server(program, fake.url());
        const auto start = Clock::now();
        // Each call waits for the previous answer, so there is never more than one under way, and
        // the total divided by 1000 is the time for one round trip.
        for (int i = 1; i <= 1000; ++i) {
            server.send(authorize_call(i));
            (void)server.line();
        }
        const double total = ms_since(start);
        fmt::print("1,000 sequential calls: {:.0f} ms ({:.2f} ms a call), {} connection(s) accepted\n", total,
                   total / 1000.0, fake.connection_count());
    }
    return 0;
}

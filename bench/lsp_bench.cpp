// The language server's costs, each against a baseline measured in the same run:
//   - didChange until the last publishDiagnostics, for one ~1 MB document and for 20 documents of ~50 KB,
//     against `vek-cloud validate` of the same files as one process;
//   - a document with 2,500 / 5,000 / 10,000 warnings (position conversion must stay linear), against
//     validating the same text without the server;
//   - definition and references on a policy of ~10,000 rules, against loading that policy.
// Usage: lsp_bench [path to vek-cloud] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/validation.hpp"
#include "feature_flags/feature_flags.hpp"
#include "policy_gen.hpp"
#include "zarn_lsp/framing.hpp"
#include "zarn_lsp/server.hpp"

// Handed to posix_spawn so that the child processes inherit this program's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zarn_lsp::Json;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it sorts. The list must not be empty; with an even count the upper of the
// two middle values is returned, so {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string message(const Json& m) {
    return zarn_lsp::framing::frame(m.dump());
}
// Has no id, which in JSON-RPC means that no reply is due; request below carries one.
Json notification(const std::string& method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}
Json request(int id, const std::string& method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}
Json did_open(const std::string& uri, const std::string& text) {
    return notification(
        "textDocument/didOpen",
        {{"textDocument", {{"uri", uri}, {"languageId", "zarn"}, {"version", 1}, {"text", text}}}});
}
// The change has no range, which in the protocol means that text replaces the whole document.
Json did_change(const std::string& uri, const std::string& text, int version) {
    return notification("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", version}}},
                                                   {"contentChanges", Json::array({{{"text", text}}})}});
}

// ---- the server as its own process ----

class Child {
public:
    // Starts the server with one pipe as its standard input and another as its standard output.
    // Any failure aborts, as there is nothing to measure without the server.
    explicit Child(const std::string& binary) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The child must not keep the parent's end of its own input pipe: while it held that write
        // end open, it would never see end of file.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv = {const_cast<char*>(binary.c_str()),
                                   const_cast<char*>("--disable-self-update-check"), const_cast<char*>("lsp"),
                                   nullptr};
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends too. With out[1] still open here, a read from a server
        // that has died would block instead of reporting end of file.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // waitpid comes last because it blocks until the server is gone. Closing from_ before it means
    // that a server stuck writing to a full pipe gets an error rather than waiting for a reader.
    ~Child() {
        send(notification("exit", nullptr));
        close(to_);
        close(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // A write to a pipe may take only part of a large document, so this loops until every byte is
    // out.
    void send(const Json& m) {
        const std::string bytes = message(m);
        std::size_t at = 0;
        while (at < bytes.size()) {
            const auto n = write(to_, bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                std::abort();
            at += static_cast<std::size_t>(n);
        }
    }
    // Reads frames until `count` diagnostics notifications have come.
    void await_diagnostics(std::size_t count) {
        // Counting starts at zero on each call, so notifications left unread by an earlier wait
        // would be taken for new ones. Callers must therefore wait for exactly as many as are due.
        std::size_t seen = 0;
        while (seen < count) {
            // Other frames, such as the reply to initialize, are read and dropped. If fewer
            // notifications come than expected, this blocks.
            const std::string body = read_frame();
            if (body.find("\"textDocument/publishDiagnostics\"") != std::string::npos)
                ++seen;
        }
    }

private:
    // Reads the header byte by byte because nothing is buffered between calls: a larger read could
    // swallow the start of the body.
    std::string read_frame() {
        std::string header;
        while (!header.ends_with("\r\n\r\n"))
            header += read_byte();
        // Takes the number after the first ": ", so the length must be the first header field.
        // From "Content-Length: 52" and its line ends, stoul reads 52 and stops at the carriage
        // return.
        const auto n = std::stoul(header.substr(header.find(": ") + 2));
        std::string body(n, '\0');
        std::size_t at = 0;
        while (at < n) {
            const auto k = read(from_, body.data() + at, n - at);
            if (k <= 0)
                std::abort();
            at += static_cast<std::size_t>(k);
        }
        return body;
    }
    char read_byte() {
        char c;
        if (read(from_, &c, 1) != 1)
            std::abort();
        return c;
    }
    pid_t pid_ = 0;
    int to_ = -1;
    int from_ = -1;
};

// Returns the wall time from the spawn to the end of the process, startup included. The exit
// status is not looked at.
double run_process(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), "--disable-self-update-check");
    // Inserted last so that it ends up first: the binary, then the flag, then the caller's
    // arguments. The pointers below are taken only after these insertions, which would move the
    // strings.
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return ms_since(start);
}

void change_vs_validate(const std::string& binary, const std::string& label,
                        const std::vector<std::string>& texts, int runs) {
    // The process id keeps two benchmarks running at once out of each other's files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("lsp-bench-{}", getpid());
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        paths.push_back((dir / fmt::format("p{:02}.zarn", i)).string());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the validator reads it.
        std::ofstream(paths.back()) << texts[i];
    }
    std::vector<double> validate, change;
    Child server(binary);
    server.send(request(1, "initialize", {{"capabilities", Json::object()}}));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        server.send(did_open("file://" + paths[i], texts[i]));
        // Expects one notification for every document open so far, not only the new one. With 20
        // documents that makes 1 + 2 + ... + 20 = 210 in all, and reading them here leaves none
        // over for the timed loop.
        server.await_diagnostics(i + 1);
    }
    // Alternate the two sides so that drifts of the machine's speed hit both alike.
    for (int r = 0; r < runs; ++r) {
        validate.push_back(run_process(binary, [&] {
            std::vector<std::string> args = {"validate"};
            args.insert(args.end(), paths.begin(), paths.end());
            return args;
        }()));
        const auto start = Clock::now();
        // The edit is appended to the original text each time, so the document does not grow from
        // run to run, while the run number makes each text new. didOpen used version 1, so run 0
        // sends version 2.
        server.send(did_change("file://" + paths[0], texts[0] + fmt::format("\n# edit {}\n", r), r + 2));
        server.await_diagnostics(texts.size());
        change.push_back(ms_since(start));
    }
    fs::remove_all(dir);
    const double v = median(validate), c = median(change);
    fmt::print("{:<44} {:9.1f} ms   validate {:9.1f} ms   ratio {:.2f}\n", label, c, v, c / v);
}

// ---- the server in this process ----

struct Counting final : zarn_lsp::LspSender {
    void send(zarn_lsp::LspMessage m) override {
        bytes += zarn_lsp::to_json(m).size();
        ++messages;
    }
    std::size_t bytes = 0;
    std::size_t messages = 0;
};

// Goes through text and back, as a message from a real client would. Callers do this after
// starting the clock, so the conversion is part of their times.
zarn_lsp::LspMessage decoded(const Json& m) {
    return *zarn_lsp::decode_message(m.dump());
}

void warnings(int runs) {
    // Doubling sizes show how the cost grows: with linear work the time per warning stays about
    // level, with quadratic work it doubles at each step.
    for (int n : {2500, 5000, 10000}) {
        // Each fact has six arguments and a non-ASCII text, so every warning's position walks its line.
        std::string text = fmt::format("declare g(String, Integer, Integer, Integer, Integer, Integer);\n"
                                       "test \"many\" {{\n    setup {{\n");
        for (int i = 0; i < n; ++i)
            text += fmt::format("        g(\"\u00e9{}\", 1, 2, 3, 4, 5);\n", i);
        text += "    }\n    assert g(\"\u00e90\", 1, 2, 3, 4, 5);\n}\n";
        std::vector<double> lsp, plain;
        std::size_t bytes = 0;
        for (int r = 0; r < runs; ++r) {
            auto start = Clock::now();
            auto result = api::validation::validate_sources({api::Policy{"file:///w.zarn", text}},
                                                            feature_flags::FlagDecisions{});
            plain.push_back(ms_since(start));
            Counting out;
            // A new server for each run, so that every didOpen is the first this server sees.
            zarn_lsp::LspServer server(out, "u");
            start = Clock::now();
            server.handle_message(decoded(did_open("file:///w.zarn", text)));
            lsp.push_back(ms_since(start));
            bytes = out.bytes;
        }
        const double l = median(lsp), p = median(plain);
        // The last time is the server's extra cost per warning. With l = 60 ms, p = 40 ms and n =
        // 10000, the extra 20 ms come to 2 us each.
        fmt::print(
            "{:<44} {:9.1f} ms   validate {:9.1f} ms   ratio {:.2f}   {:6.2f} us/warning  {} KiB out\n",
            fmt::format("didOpen, {} warnings", n), l, p, l / p, 1000 * (l - p) / n, bytes / 1024);
    }
}

// Builds a ring of rules: each calls base and the rule before it, and r0 calls the last one. The
// server loads the text once, and that single time is the yardstick for all three requests.
void navigation(int runs) {
    const int n = 10000;
    std::string text = "actor User {}\nbase(u: User) if u = User{\"root\"};\n";
    for (int i = 0; i < n; ++i)
        text += fmt::format("r{}(u: User) if base(u) and r{}(u);\n", i, i == 0 ? n - 1 : i - 1);
    Counting out;
    zarn_lsp::LspServer server(out, "u");
    auto start = Clock::now();
    server.handle_message(decoded(did_open("file:///n.zarn", text)));
    const double load = ms_since(start);
    auto at = [](int line, int character) {
        return Json{{"textDocument", {{"uri", "file:///n.zarn"}}},
                    {"position", {{"line", line}, {"character", character}}}};
    };
    // The last rule's call of the rule before it, and the head of `base`, which every rule calls.
    const int last = n + 1;
    // The text before the call is 30 characters long for r9999, so 30 is the first letter of r9998
    // and the added 1 puts the cursor inside the name.
    const int call = static_cast<int>(fmt::format("r{}(u: User) if base(u) and ", n - 1).size()) + 1;
    struct Case {
        const char* label;
        Json message;
    };
    Json refs = at(1, 1);
    refs["context"] = {{"includeDeclaration", false}};
    const Case cases[] = {
        {"definition of a call, 10,000 rules", request(2, "textDocument/definition", at(last, call))},
        {"references of a rule called 10,000 times", request(3, "textDocument/references", refs)},
        {"prepareRename in the last rule", request(4, "textDocument/prepareRename", at(last, 3))},
    };
    for (const auto& c : cases) {
        std::vector<double> times;
        std::size_t bytes = 0;
        for (int r = 0; r < runs; ++r) {
            // The sender's total runs on across all requests, so the size of one answer is the
            // difference.
            const std::size_t before = out.bytes;
            start = Clock::now();
            server.handle_message(decoded(c.message));
            times.push_back(ms_since(start));
            bytes = out.bytes - before;
        }
        const double t = median(times);
        fmt::print("{:<44} {:9.1f} ms   load     {:9.1f} ms   ratio {:.2f}   {} KiB out\n", c.label, t, load,
                   t / load, bytes / 1024);
    }
}

} // namespace

int main(int argc, char** argv) {
    // By default the binary is looked for beside this program's directory: build/bench/lsp_bench
    // leads to build/bin/vek-cloud.
    const std::string binary =
        argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path().parent_path() / "bin/vek-cloud").string();
    // Must come to at least 1, since median needs a value; atoi turns text that is no number into
    // 0.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    // Without this, writing to a server that has died would kill this program by signal; now write
    // returns an error and send aborts.
    signal(SIGPIPE, SIG_IGN);

    // One policy just under the size limit, whole and cut into 20 documents at block boundaries.
    const std::string whole = bench::generate_policy(985000);
    std::vector<std::string> parts;
    const std::size_t target = whole.size() / 20;
    std::size_t begin = 0;
    while (begin < whole.size()) {
        // Searching from begin + target makes each part at least target bytes long and ends it
        // just before a block header. The twentieth part, or one with no later header, takes all
        // that remains, so the parts joined together give the whole text again.
        std::size_t cut = parts.size() == 19 ? std::string::npos : whole.find("# block ", begin + target);
        parts.push_back(whole.substr(begin, cut == std::string::npos ? std::string::npos : cut - begin));
        begin = cut == std::string::npos ? whole.size() : cut;
    }
    change_vs_validate(binary, fmt::format("didChange, 1 document of {} KiB", whole.size() / 1024), {whole},
                       runs);
    change_vs_validate(binary, fmt::format("didChange, {} documents of ~{} KiB", parts.size(), target / 1024),
                       parts, runs);
    warnings(runs);
    navigation(runs);
}

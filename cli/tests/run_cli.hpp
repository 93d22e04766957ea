#pragma once

// Runs the built vek-cloud as a user would: arguments, environment and
// standard input in; exit status, standard output and standard error out.
// No shell is involved, so arguments reach the program byte for byte.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vek_test {

struct RunResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Members carry initializers so that designated initializers may leave any of them out.
struct RunOptions {
    std::vector<std::string> args{};
    // Changes to the child's environment: a value sets the variable, nullopt
    // removes it. The child starts from `base_environment()` unless
    // `inherit_environment` is set.
    std::map<std::string, std::optional<std::string>> env{};
    bool inherit_environment = false;
    std::string stdin_data{};
    std::chrono::milliseconds timeout{20000};
    // Close our end of the child's standard output at once, as a reader that
    // went away (`vek-cloud ... | head -0`).
    bool close_stdout = false;
    // The child's working directory; the test's own when empty.
    std::string cwd{};
};

// What every run starts from: a search path, no colours and no update check,
// so that the outputs compared are plain and no run touches the network.
inline std::map<std::string, std::string> base_environment() {
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH"))
        env["PATH"] = path;
    env["HOME"] = "/nonexistent-vek-test-home";
    env["NO_COLOR"] = "1";
    env["DISABLE_SELF_UPDATE_CHECK"] = "true";
    return env;
}

namespace detail {

inline void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace detail

inline RunResult run_cli(const RunOptions& options, const std::string& program = VEK_CLOUD_BIN) {
    // A child that exits before reading all its input must not take the test down.
    static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    std::map<std::string, std::string> env;
    if (options.inherit_environment) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string_view::npos)
                env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
    } else {
        env = base_environment();
    }
    for (const auto& [name, value] : options.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env)
        env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return RunResult{};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    RunResult result;
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }

    // Feed standard input and drain both outputs together, so that a child
    // that fills one pipe never waits on us.
    int stdin_fd = in[1];
    std::size_t written = 0;
    if (options.stdin_data.empty()) {
        ::close(stdin_fd);
        stdin_fd = -1;
    } else {
        detail::set_nonblocking(stdin_fd);
    }
    int out_fd = out[0], err_fd = err[0];
    if (options.close_stdout) {
        ::close(out_fd);
        out_fd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};
        if (stdin_fd >= 0)
            fds[n++] = {stdin_fd, POLLOUT, 0};
        if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == stdin_fd) {
                ssize_t w = ::write(stdin_fd, options.stdin_data.data() + written,
                                    options.stdin_data.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    written = options.stdin_data.size();
                if (written == options.stdin_data.size()) {
                    ::close(stdin_fd);
                    stdin_fd = -1;
                }
                continue;
            }
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    for (int fd : {stdin_fd, out_fd, err_fd})
        if (fd >= 0)
            ::close(fd);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = 128 + WTERMSIG(wstatus);
    return result;
}

inline RunResult run_cli(std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    return run_cli(options);
}

} // namespace vek_test

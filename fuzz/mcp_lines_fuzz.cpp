// Fuzz target: the assistant-tool server's line reading and message handling. Any byte stream on its
// input must end in answers and a clean end of the connection; never a crash, a hang or memory beyond
// what the input itself needs. The service is a stub that answers every call at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "mcp/server.hpp"

namespace {

class StubService final : public cli::mcp::Service {
public:
    bool is_hosted() const override { return false; }
    std::expected<std::optional<api::Policy>, std::string> get_policy() override { return std::nullopt; }
    std::expected<std::vector<api::facts::Fact>, std::string>
    get_facts(const std::optional<std::string>&, const std::vector<api::Value>&) override {
        return std::vector<api::facts::Fact>{};
    }
    std::expected<api::policy_tests::PolicyTestResult, std::string> test_policy(const api::Policy&,
                                                                                bool) override {
        return api::policy_tests::PolicyTestResult{};
    }
    std::expected<void, std::string> post_fact(const api::facts::Fact&) override { return {}; }
    std::expected<void, std::string> delete_fact(const api::facts::Fact&) override { return {}; }
    std::expected<void, std::string> clear_data() override { return {}; }
    std::expected<void, std::string> post_policy(const api::Policy&, bool, bool) override { return {}; }
    std::expected<std::vector<api::facts::Fact>, std::string>
    post_query(const std::string&, const std::vector<api::Value>&,
               const std::vector<api::facts::Fact>&) override {
        return std::unexpected(std::string("no"));
    }
    std::expected<bool, std::string> authorize(const api::Value&, const std::string&, const api::Value&,
                                               const std::vector<api::facts::Fact>&) override {
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return 0;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return 0;
    }
    // The answers are read and dropped as they come, so the server never blocks on a full pipe.
    std::thread drain([fd = out[0]] {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = write(in[1], data + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(in[1]);
    });
    (void)cli::mcp::run(cli::mcp::ServerOptions{.service = std::make_shared<StubService>(),
                                                .input_fd = in[0],
                                                .output_fd = out[1],
                                                .max_in_flight = 4});
    writer.join();
    close(in[0]);
    close(out[1]);
    drain.join();
    close(out[0]);
    return 0;
}

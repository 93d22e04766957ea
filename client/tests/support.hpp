#pragma once

// Shared pieces of the client's tests: captured log events, client construction against a fake, and
// a structured API key.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <cli/client/api_client.hpp>

namespace client_test {

// The events of the client's log targets, one line per event ("message field=value ...").
class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }
    std::string take() {
        std::lock_guard lock(mutex_);
        std::string out = stream_.str();
        stream_.str({});
        return out;
    }
    void set_level(spdlog::level::level_enum level) {
        for (auto& l : loggers_)
            l->set_level(level);
    }

private:
    LogCapture() {
        auto sink = std::make_shared<Sink>(*this);
        sink->set_pattern("%l %n: %v");
        for (const char* name : {"http", "cli::client::dns"}) {
            auto logger = std::make_shared<spdlog::logger>(name, sink);
            logger->set_level(spdlog::level::debug);
            spdlog::register_logger(logger);
            loggers_.push_back(logger);
        }
    }
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        explicit Sink(LogCapture& owner) : owner(owner) {}
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            std::lock_guard lock(owner.mutex_);
            owner.stream_ << fmt::to_string(formatted);
        }
        void flush_() override {}
        LogCapture& owner;
    };
    std::mutex mutex_;
    std::ostringstream stream_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// Registers the capture before any client logs, so that the client's loggers are the capture's.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { LogCapture::instance(); }
};

// A structured key: the body with its CRC-32 checksum as six base62 digits.
inline std::string signed_key(const std::string& body, std::uint64_t extra = 0) {
    const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::uint64_t v = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                                                       static_cast<uInt>(body.size()))) +
                      extra;
    std::string out(6, '0');
    for (int i = 5; i >= 0; --i, v /= 62)
        out[static_cast<std::size_t>(i)] = digits[v % 62];
    return body + out;
}

inline cli::client::ConnectionConfig config_for(std::string url, std::string key = "test-key") {
    cli::client::ConnectionConfig c;
    c.vek_url = std::move(url);
    c.vek_auth = std::move(key);
    return c;
}

inline cli::client::ApiClient make_client(const cli::client::ConnectionConfig& config,
                                          std::optional<std::string> kind = std::nullopt,
                                          const cli::client::ClientTuning& tuning = {}) {
    static std::ostringstream sink;
    auto client = cli::client::ApiClient::create(config, config.vek_auth.value_or(""), sink, kind, tuning);
    if (!client)
        throw std::runtime_error("client construction failed: " + client.error());
    return std::move(*client);
}

} // namespace client_test

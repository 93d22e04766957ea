/*
 * Lets tests read what the client logs and build clients and keys in one call. The log capture is
 * installed once as the process's global subscriber and shared by all tests in the binary, so a
 * test calls take() before the action to drop old lines and again afterwards to read the new ones.
 */
#pragma once

// Shared pieces of the client's tests: captured log events, client construction against a fake, and
// a structured API key.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <base/log.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cli/client/api_client.hpp>

namespace client_test {

// The events of the client's log targets, one line per event ("level target: message field=value ...").
class LogCapture : public base::log::Subscriber {
public:
    // Ownership passes to the logging library while the raw pointer is kept for the tests. The
    // static makes this happen once; if the subscriber cannot be installed, the process aborts,
    // since no log check could work.
    static LogCapture& instance() {
        static LogCapture* capture = [] {
            auto owned = std::make_unique<LogCapture>();
            LogCapture* raw = owned.get();
            if (!base::log::set_global_default(std::move(owned)))
                std::abort();
            return raw;
        }();
        return *capture;
    }
    std::string take() {
        std::lock_guard lock(mutex_);
        std::string out = std::move(text_);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        text_.clear();
        return out;
    }
    void set_level(base::log::Level level) { level_ = level; }

    bool enabled(base::log::Level level, std::string_view target) const override {
        // Reads the level without the mutex, which is why level_ is atomic.
        return level >= level_.load() && (target == "http" || target == "cli::client::dns");
    }
    void event(const base::log::EventView& e) override {
        // Indexed by the numeric value of the level, so the order must match the enum.
        static constexpr const char* kNames[] = {"trace", "debug", "info", "warning", "error"};
        std::string line = fmt::format("{} {}: {}", kNames[static_cast<int>(e.level)], e.target, e.message);
        // With an empty message the line still ends in ": ", and the first field then needs no
        // further blank.
        for (const base::log::Field& f : e.fields)
            line += fmt::format("{}{}={}", line.ends_with(": ") ? "" : " ", f.name, f.value);
        // The line is built before locking, so the mutex covers only the append.
        std::lock_guard lock(mutex_);
        text_ += line + "\n";
    }

private:
    std::atomic<base::log::Level> level_{base::log::Level::Debug};
    std::mutex mutex_;
    std::string text_;
};

// Installs the capture before any client logs.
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
    // Fills from the right, least significant digit first: 63 gives "000011". Anything from 62^6
    // upwards would be cut off.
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
    // Static, so the stream outlives every client built here.
    static std::ostringstream sink;
    auto client = cli::client::ApiClient::create(config, config.vek_auth.value_or(""), sink, kind, tuning);
    if (!client)
        throw std::runtime_error("client construction failed: " + client.error());
    return std::move(*client);
}

} // namespace client_test

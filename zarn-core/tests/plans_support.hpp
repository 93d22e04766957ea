#pragma once
// Shorthands for building plans in tests, and a capture of one logger's events.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "zarn_core/bindings.hpp"

namespace plans_test {

using namespace zarn_core::bindings;

inline FactReification fact(std::uint64_t i) {
    return FactReification{false, i};
}
inline FactReification table(std::uint64_t i) {
    return FactReification{true, i};
}
inline FactArg arg(FactReification f, std::uint64_t a) {
    return FactArg{f, a};
}
inline Operand constant(std::string tag, std::string id) {
    return Operand::constant(std::move(tag), std::move(id));
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> events;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        events.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// Captures the events of `logger` while alive.
class Capture {
public:
    explicit Capture(spdlog::logger& logger, spdlog::level::level_enum level = spdlog::level::trace)
        : logger_(logger), sink_(std::make_shared<CaptureSink>()), old_level_(logger.level()) {
        old_sinks_.swap(logger_.sinks());
        logger_.sinks().push_back(sink_);
        logger_.set_level(level);
    }
    ~Capture() {
        logger_.sinks().swap(old_sinks_);
        logger_.set_level(old_level_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& [l, t] : sink_->events) {
            if (l == level) {
                out.push_back(t);
            }
        }
        return out;
    }
    const auto& events() const { return sink_->events; }

private:
    spdlog::logger& logger_;
    std::shared_ptr<CaptureSink> sink_;
    spdlog::level::level_enum old_level_;
    std::vector<spdlog::sink_ptr> old_sinks_;
};

} // namespace plans_test
